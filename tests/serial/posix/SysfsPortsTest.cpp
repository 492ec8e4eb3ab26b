/*
 * Tests serial-port discovery against a fake sysfs tree built in a temporary directory rather than
 * the real one. The fixture makes one class/tty/<name> directory per line, optionally with a
 * device subdirectory and a type file, and the enumerators are then pointed at that root and at a
 * chosen device directory. The tests check which entries count as serial lines, their
 * name-then-number order, that the output vector is replaced rather than appended to, and the
 * per-port details gathered for a USB adapter.
 */
#include "serial/posix/SysfsPorts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempDir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class SysfsPorts : public ::testing::Test {
 protected:
  // A tty entry with a device behind it; type for the serial core's ttyS lines.
  void AddTty(const std::string& name, bool device, const char* type = nullptr) {
    // Root.Path() stands in for the sysfs mount, so every path below it is relative to the fake
    // tree.
    const fs::path dir = fs::path(Root.Path()) / "class/tty" / name;
    fs::create_directories(dir);
    if (device) fs::create_directories(dir / "device");
    if (type) test::WriteFileBytes((dir / "type").string(), type);
  }
  test::TTempDir Root;
};

// Entries with no device directory (tty0, console, ptmx) are left out, and so is ttyS1, whose type
// is "0\n" while the kept ttyS lines have "4\n".
TEST_F(SysfsPorts, ListsRealSerialDevicesInNaturalOrder) {
  AddTty("tty0", false);
  AddTty("console", false);
  AddTty("ptmx", false);
  AddTty("ttyS0", true, "4\n");
  AddTty("ttyS1", true, "0\n");  // a line without a UART
  AddTty("ttyS10", true, "4\n");
  AddTty("ttyS2", true, "4\n");
  AddTty("ttyUSB10", true);
  AddTty("ttyUSB2", true);
  AddTty("ttyACM0", true);
  AddTty("ttyAMA0", true);
  // The "stale" entry checks that enumeration replaces the list's contents instead of adding to
  // them.
  std::vector<std::string> list{"stale"};
  EnumerateSysfsSerialPorts(list, Root.Path(), "/dev");
  EXPECT_EQ(list, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyAMA0", "/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS10",
                                            "/dev/ttyUSB2", "/dev/ttyUSB10"}));
}

TEST_F(SysfsPorts, MissingTreeGivesAnEmptyList) {
  std::vector<std::string> list{"stale"};
  // No device directory is passed here, so the default is used; an empty result is expected either
  // way because the tree is missing.
  EnumerateSysfsSerialPorts(list, Root.File("nothing-here"));
  EXPECT_TRUE(list.empty());
}

// A USB adapter as Linux shows it: the tty's device inside the USB interface
// of a device that has the ids, its driver a link, and a stable by-id link.
TEST_F(SysfsPorts, DetailsTellTheUsbAdapterFromTheMotherboardsPort) {
  const fs::path root(Root.Path()), dev = root / "dev";
  // The tty's device directory sits inside the interface directory 1-2:1.0, and the id and name
  // files are two levels up on the USB device 1-2.
  const fs::path usb = root / "devices/pci0000:00/usb1/1-2", interface = usb / "1-2:1.0/ttyUSB0";
  fs::create_directories(interface);
  for (const auto& [file, text] : {std::pair{"idVendor", "0403\n"}, std::pair{"idProduct", "6001\n"},
                                   std::pair{"manufacturer", "FTDI\n"}, std::pair{"product", "FT232R USB UART\n"},
                                   std::pair{"serial", "A10K2B3C\n"}})
    test::WriteFileBytes((usb / file).string(), text);
  fs::create_directories(root / "bus/usb-serial/drivers/ftdi_sio");
  fs::create_directory_symlink(root / "bus/usb-serial/drivers/ftdi_sio", interface / "driver");
  fs::create_directories(root / "class/tty/ttyUSB0");
  // class/tty/ttyUSB0/device is a link into the device tree, just as sysfs lays it out, so the
  // enumerator has to follow it to find the USB parent.
  fs::create_directory_symlink(interface, root / "class/tty/ttyUSB0/device");
  AddTty("ttyS0", true, "4\n");
  fs::create_directories(dev / "serial/by-id");
  test::WriteFileBytes((dev / "ttyUSB0").string(), "");
  test::WriteFileBytes((dev / "ttyS0").string(), "");
  // The by-id link is relative to its own directory, and is expected back as a full path under
  // dev.
  fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2B3C-if00-port0");

  std::vector<TPortDetails> ports;
  EnumerateSysfsSerialPortDetails(ports, root.string(), dev.string());
  // ttyS0 sorts before ttyUSB0, and it has no fields because nothing above its device directory
  // describes it.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].Name, (dev / "ttyS0").string());
  EXPECT_TRUE(ports[0].Fields.empty()) << "nothing more to tell of it";
  EXPECT_EQ(ports[1].Name, (dev / "ttyUSB0").string());
  EXPECT_EQ(ports[1].Fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"driver", "ftdi_sio"}, {"vendor_id", "0403"}, {"product_id", "6001"}, {"manufacturer", "FTDI"},
                {"product", "FT232R USB UART"}, {"serial", "A10K2B3C"},
                {"by_id", (dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2B3C-if00-port0").string()}}));
}

TEST(NaturalPortLess, NameThenNumber) {
  EXPECT_TRUE(NaturalPortLess("ttyUSB2", "ttyUSB10"));
  EXPECT_FALSE(NaturalPortLess("ttyUSB10", "ttyUSB2"));
  EXPECT_TRUE(NaturalPortLess("ttyACM9", "ttyS0"));
  // A bare name without a number sorts before the same name followed by any number.
  EXPECT_TRUE(NaturalPortLess("ttyS", "ttyS0"));
}

}  // namespace
}  // namespace kelvo
