/*
 * Lists Linux serial ports from sysfs and /dev. EnumerateSysfsSerialPorts walks
 * <sysfsRoot>/class/tty and keeps entries that have a device link; a ttyS name must also report a
 * nonzero UART type. It sorts the names with NaturalPortLess and maps them to paths under devRoot.
 * EnumerateSysfsSerialPortDetails takes that list and adds, for each port, the driver's name, the
 * USB ids and strings found by climbing its resolved device folder, and each by-id link that
 * resolves to the same node. Because both roots are parameters, a test can point them at a fake
 * tree.
 */
#include "serial/posix/SysfsPorts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <memory>

#include "serial/PortDiscovery.h"

namespace kelvo {

namespace {

// Deleter for unique_ptr<DIR>, so every early return from a directory walk still calls closedir.
struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Any stat success counts, whether a file, a folder or a link that resolves; stat follows links,
// so a dangling link counts as absent.
bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// The serial core lists every possible ttyS line; those without a UART
// report type 0 (no port).
bool HasUart(const std::string& ttyDir) {
  // A missing or unreadable file fails the extraction, so such a line is treated as having no
  // UART, the same as type 0.
  std::ifstream type(ttyDir + "/type");
  int value = 0;
  return type >> value && value != 0;
}

// Splits a name into its stem and its run of trailing digits: "ttyUSB10" gives "ttyUSB" and 10,
// and "tty" gives "tty" with hasNumber false and number 0.
void SplitTrailingNumber(const std::string& name, std::string& stem, unsigned long long& number, bool& hasNumber) {
  size_t cut = name.size();
  while (cut > 0 && name[cut - 1] >= '0' && name[cut - 1] <= '9') --cut;
  stem = name.substr(0, cut);
  // A run of 19 or more digits is treated as no number, since 18 digits (at most 999...9) always
  // fit in unsigned long long.
  hasNumber = cut < name.size() && name.size() - cut < 19;
  number = hasNumber ? std::strtoull(name.c_str() + cut, nullptr, 10) : 0;
}

}  // namespace

// Orders by stem first, then a name without a number before one with, then by number: ttyUSB2
// against ttyUSB10 has equal stems, so 2 < 10 puts it first.
bool NaturalPortLess(const std::string& a, const std::string& b) {
  std::string stemA, stemB;
  unsigned long long numberA = 0, numberB = 0;
  bool hasA = false, hasB = false;
  SplitTrailingNumber(a, stemA, numberA, hasA);
  SplitTrailingNumber(b, stemB, numberB, hasB);
  if (stemA != stemB) return stemA < stemB;
  // !hasA puts a bare stem first: "tty" sorts before "tty0".
  if (hasA != hasB) return !hasA;
  if (numberA != numberB) return numberA < numberB;
  // Equal numbers with different text, such as "ttyS01" and "ttyS1", fall back to the plain string
  // order, which keeps the order strict.
  return a < b;
}

void EnumerateSysfsSerialPorts(std::vector<std::string>& list, const std::string& sysfsRoot,
                               const std::string& devRoot) {
  // Cleared first, so a missing class folder leaves an empty list rather than stale entries.
  list.clear();
  const std::string classDir = sysfsRoot + "/class/tty";
  std::unique_ptr<DIR, TDirCloser> dir(opendir(classDir.c_str()));
  if (!dir) return;
  std::vector<std::string> names;
  // readdir gives no particular order, which is why the names are sorted afterwards.
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string ttyDir = classDir + "/" + name;
    // Virtual consoles and pseudo-terminals have no device behind them.
    if (!Exists(ttyDir + "/device")) continue;
    // Only names that begin with ttyS are checked for a UART; lines from other drivers are kept on
    // the device link alone.
    if (name.compare(0, 4, "ttyS") == 0 && !HasUart(ttyDir)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), NaturalPortLess);
  // The device node is taken to be devRoot/name; its existence is not checked here.
  for (const std::string& name : names) list.push_back(devRoot + "/" + name);
}

namespace {

// The first line of a small sysfs file, or "" when there is none.
std::string ReadLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// With no slash, find_last_of returns npos, and npos + 1 wraps to 0, so the whole string comes
// back.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  // An empty string when the path cannot be resolved; the callers treat that as not found.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The stable names (/dev/serial/by-id/...), by the device each one leads to.
std::vector<std::pair<std::string, std::string>> StableNames(const std::string& devRoot) {
  std::vector<std::pair<std::string, std::string>> byId;
  const std::string byIdDir = devRoot + "/serial/by-id";
  // Each pair is (resolved target, link path). A link that will not resolve gets an empty target,
  // which never matches, because the details loop requires a non-empty device.
  if (std::unique_ptr<DIR, TDirCloser> dir(opendir(byIdDir.c_str())); dir)
    while (const dirent* entry = readdir(dir.get()))
      if (entry->d_name[0] != '.') byId.emplace_back(RealPath(byIdDir + "/" + entry->d_name), byIdDir + "/" + entry->d_name);
  // Sorted by target and then by link, so the links to one device come out together and in name
  // order.
  std::sort(byId.begin(), byId.end());
  return byId;
}

// A USB adapter's ids and names: from the first folder up from the device
// that has them.
void AddUsbFields(const std::string& device, const std::string& sysfsRoot, TPortDetails& details) {
  // Climbs from the resolved device folder one level at a time while the path is longer than
  // sysfsRoot. The first folder that holds idVendor supplies the fields and ends the walk; a
  // non-USB device adds nothing, and an empty path fails the test at once.
  for (std::string dir = device; dir.size() > sysfsRoot.size(); dir = dir.substr(0, dir.find_last_of('/'))) {
    if (!Exists(dir + "/idVendor")) continue;
    for (const auto& [field, file] : {std::pair{"vendor_id", "idVendor"}, std::pair{"product_id", "idProduct"},
                                      std::pair{"manufacturer", "manufacturer"}, std::pair{"product", "product"},
                                      std::pair{"serial", "serial"}}) {
      const std::string value = ReadLine(dir + "/" + file);
      // A field whose file is empty or missing is left out, so a device without a serial string
      // gets no serial field.
      if (!value.empty()) details.Fields.emplace_back(field, value);
    }
    return;
  }
}

}  // namespace

void EnumerateSysfsSerialPortDetails(std::vector<TPortDetails>& list, const std::string& sysfsRoot,
                                     const std::string& devRoot) {
  list.clear();
  std::vector<std::string> ports;
  EnumerateSysfsSerialPorts(ports, sysfsRoot, devRoot);
  const std::vector<std::pair<std::string, std::string>> byId = StableNames(devRoot);
  for (const std::string& port : ports) {
    TPortDetails details;
    details.Name = port;
    // The sysfs folder is found again from the port's base name, the reverse of the mapping done
    // in EnumerateSysfsSerialPorts.
    const std::string ttyDir = sysfsRoot + "/class/tty/" + BaseName(port);
    // The driver link resolves to a folder named after the driver, so its last component is the
    // driver's name; an unresolvable link adds no field.
    const std::string driver = BaseName(RealPath(ttyDir + "/device/driver"));
    if (!driver.empty()) details.Fields.emplace_back("driver", driver);
    AddUsbFields(RealPath(ttyDir + "/device"), sysfsRoot, details);
    // The /dev node, resolved so that it can be compared with the by-id targets.
    const std::string device = RealPath(port);
    // Every link to this device is added, so a port can have several by_id fields.
    for (const auto& [target, link] : byId)
      if (!device.empty() && target == device) details.Fields.emplace_back("by_id", link);
    list.push_back(std::move(details));
  }
}

// The platform entry points use the default roots /sys and /dev.
void EnumerateSystemSerialPorts(std::vector<std::string>& list) { EnumerateSysfsSerialPorts(list); }

void EnumerateSystemSerialPortDetails(std::vector<TPortDetails>& list) { EnumerateSysfsSerialPortDetails(list); }

}  // namespace kelvo
