/*
 * Lists Windows serial ports from the registry's SERIALCOMM key and, for the details, adds the
 * device manager's friendly names. TRegistrySerialCommKey puts an open HKEY behind the
 * TSerialCommKey interface. OpenSerialCommKey is passed as a factory to the shared
 * EnumerateSerialPorts and EnumerateSerialPortDetails. FriendlyNames queries SetupAPI separately,
 * and its map is joined to the details by port name, so a port the device manager does not list
 * simply gets no friendly_name field.
 */
#include <windows.h>
#include <devguid.h>
#include <setupapi.h>

#include <map>
#include <vector>

#include "serial/PortDiscovery.h"

namespace kelvo {

namespace {

// RegOpenKeyExA refuses a subkey with a leading backslash, so the absolute
// path "\Hardware\DeviceMap\SerialComm" is given without it.
constexpr const char* SerialCommPath = "Hardware\\DeviceMap\\SerialComm";

// Owns the key handle: the destructor closes it, and copying is deleted so it is closed only once.
class TRegistrySerialCommKey : public TSerialCommKey {
 public:
  explicit TRegistrySerialCommKey(HKEY key) : Key(key) {}
  ~TRegistrySerialCommKey() override { RegCloseKey(Key); }
  TRegistrySerialCommKey(const TRegistrySerialCommKey&) = delete;
  TRegistrySerialCommKey& operator=(const TRegistrySerialCommKey&) = delete;

  // Sizes one buffer from the longest value name the key reports, plus one for the terminator,
  // then reads each value by index. names is appended to, not cleared, and a failing call returns
  // false with the names read so far kept.
  bool ValueNames(std::vector<std::string>& names) override {
    DWORD count = 0, longestName = 0;
    if (RegQueryInfoKeyA(Key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
      return false;
    std::vector<char> name(longestName + 1);
    for (DWORD index = 0; index < count; ++index) {
      // length is in and out: it must be reset to the buffer size before each call, and it comes
      // back as the name's length without the terminator.
      DWORD length = static_cast<DWORD>(name.size());
      if (RegEnumValueA(Key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return false;
      names.emplace_back(name.data(), length);
    }
    return true;
  }

  // Two calls: the first learns the type and size, the second fills a buffer of that size. The
  // second size may come back smaller, hence the resize; a value that grew in between makes the
  // second call fail.
  bool QueryValue(const std::string& name, TRegistryValue& value) override {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(Key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    value.Type = type;
    value.Data.assign(size, 0);
    // A zero-length value needs no second read and is returned with empty Data.
    if (size == 0) return true;
    if (RegQueryValueExA(Key, name.c_str(), nullptr, &type, value.Data.data(), &size) != ERROR_SUCCESS) return false;
    value.Data.resize(size);
    return true;
  }

 private:
  HKEY Key;
};

std::unique_ptr<TSerialCommKey> OpenSerialCommKey() {
  HKEY key = nullptr;
  // nullptr when the key cannot be opened for reading; the shared enumeration gets that from the
  // factory.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SerialCommPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  return std::make_unique<TRegistrySerialCommKey>(key);
}

}  // namespace

void EnumerateSystemSerialPorts(std::vector<std::string>& list) { EnumerateSerialPorts(list, OpenSerialCommKey); }

namespace {

// The friendly names of the ports class ("USB Serial Port (COM5)"), by port
// name, from the device manager's records.
std::map<std::string, std::string> FriendlyNames() {
  std::map<std::string, std::string> names;
  // DIGCF_PRESENT limits the list to devices attached now. If the query fails, the map stays empty
  // and the details just lack friendly names.
  const HDEVINFO devices = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return names;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
    // The buffers are zeroed and each size passed is one byte short, so the strings stay
    // terminated even when the stored text fills them.
    char friendly[256] = {}, port[64] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(devices, &device, SPDRP_FRIENDLYNAME, nullptr,
                                           reinterpret_cast<BYTE*>(friendly), sizeof friendly - 1, nullptr))
      continue;
    const HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // SetupDiOpenDevRegKey reports failure as INVALID_HANDLE_VALUE, not as null.
    if (key == INVALID_HANDLE_VALUE) continue;
    DWORD size = sizeof port - 1, type = 0;
    // Only a REG_SZ PortName is used; if two devices give the same port name, the later one's
    // friendly name replaces the earlier.
    if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
      names[port] = friendly;
    RegCloseKey(key);
  }
  SetupDiDestroyDeviceInfoList(devices);
  return names;
}

}  // namespace

void EnumerateSystemSerialPortDetails(std::vector<TPortDetails>& list) {
  EnumerateSerialPortDetails(list, OpenSerialCommKey);
  const std::map<std::string, std::string> friendly = FriendlyNames();
  for (TPortDetails& port : list) {
    // Joined by an exact string match of the detail's Name against the PortName values.
    const auto found = friendly.find(port.Name);
    if (found != friendly.end()) port.Fields.emplace_back("friendly_name", found->second);
  }
}

}  // namespace kelvo
