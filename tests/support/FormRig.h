#pragma once
// A headless TForm1 on the virtual line, with scripted services.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Form.h"
#include "support/TempDir.h"
#include "support/VirtualRig.h"

namespace kelvo::test {

class TScriptedServices : public TFormServices {
 public:
  void ProcessMessages() override {
    ++Pumps;
    if (Form && !Form->Busy()) PumpedWhileIdle = true;
    if (OnPump) OnPump();
  }
  std::optional<std::string> OpenFileDialog(const TOpenDialogParams& params) override {
    if (OnDialog) OnDialog();
    Dialogs.push_back(params);
    if (Form && !Form->Busy()) DialogWhileIdle = true;
    if (Answers.empty()) return std::nullopt;
    std::optional<std::string> answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  bool Confirm(const std::string& question) override {
    Questions.push_back(question);
    if (OnConfirm) OnConfirm();
    return ConfirmAnswer;
  }
  void CloseWindow() override { ++Closes; }

  TForm1* Form = nullptr;
  std::deque<std::optional<std::string>> Answers;  // nothing: the user cancels
  std::vector<TOpenDialogParams> Dialogs;
  std::vector<std::string> Questions;
  bool ConfirmAnswer = false;  // Yes or No to every question
  int Closes = 0;
  int Pumps = 0;
  std::function<void()> OnPump;  // what the user does while messages run
  std::function<void()> OnDialog;  // ... while a file dialog is open
  std::function<void()> OnConfirm;  // ... while a question is open
  bool PumpedWhileIdle = false;
  bool DialogWhileIdle = false;
};

inline void ChooseSpeedOf(TForm1& form, const std::string& speed) {
  const auto& items = form.ComboBoxSpeed.Items;
  const auto found = std::find(items.begin(), items.end(), speed);
  ASSERT_NE(found, items.end()) << speed;
  form.SpeedChosen(static_cast<int>(found - items.begin()));
}

// Runs in a folder of its own, where the files it offers lie and where a
// stray write into the current folder would show.
class TFormRig {
 public:
  explicit TFormRig(sim::TDeviceOptions options = {}, std::vector<std::string> ports = {"COM3"})
      : Here(Dir.Path()), Line(std::move(options)), Ports(std::move(ports)) {
    auto serial = std::make_unique<sim::TVirtualSerialDevice>(Line.Device, Line.Clock);
    Serial = serial.get();
    Form = std::make_unique<TForm1>(Services, Files, std::move(serial), Line.Clock,
                                    [this](std::vector<std::string>& list) { list = Ports; });
    Services.Form = Form.get();
    Form->FormCreate();
  }
  TFormRig(const TFormRig&) = delete;
  TFormRig& operator=(const TFormRig&) = delete;

  const std::vector<std::string>& Log() const { return Form->Memo.Lines; }
  // The user picks the speed box's entry with this text.
  void ChooseSpeed(const std::string& speed) { ChooseSpeedOf(*Form, speed); }

  // Writes bytes as a file of the rig's folder and answers the next dialog with it.
  std::string Offer(const std::vector<uint8_t>& bytes, const char* name) {
    const std::string path = Dir.File(name);
    WriteFileBytes(path, std::string(bytes.begin(), bytes.end()));
    Services.Answers.push_back(path);
    return path;
  }

  TTempDir Dir;
  TWorkingFolder Here;
  TVirtualLine Line;  // its device and clock; the form has a socket of its own on them
  sim::TVirtualSerialDevice* Serial = nullptr;
  std::vector<std::string> Ports;
  TScriptedServices Services;
  TRememberedFiles Files;
  std::unique_ptr<TForm1> Form;
};

}  // namespace kelvo::test
