#include "platform/network_path_linux.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/network_path_fake.h"
#include "testing/temp_dir.h"

namespace kv::platform {

void PrintTo(const NetworkPathStatus& s, std::ostream* out) {
  *out << (s.satisfied ? "satisfied" : "unsatisfied") << " wifi=" << s.uses_wifi << " cellular=" << s.uses_cellular
       << " wired=" << s.uses_wired << " '" << s.interface_name << "'";
}

namespace {

using test_support::TempDir;

// A /sys/class/net of our own making.
class FakeSysfs {
 public:
  struct Interface {
    std::string name;
    std::string type = "1";
    std::string flags = "0x1003";  // up, broadcast, multicast
    std::string operstate = "up";
    std::string devtype;
    bool wireless_dir = false;
  };
  void add(const Interface& i) {
    const auto dir = root_.path() / i.name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "type") << i.type << "\n";
    std::ofstream(dir / "flags") << i.flags << "\n";
    std::ofstream(dir / "operstate") << i.operstate << "\n";
    std::ofstream uevent(dir / "uevent");
    if (!i.devtype.empty()) uevent << "DEVTYPE=" << i.devtype << "\n";
    uevent << "INTERFACE=" << i.name << "\n";
    if (i.wireless_dir) std::filesystem::create_directories(dir / "wireless");
  }
  std::string root() const { return root_.path().string(); }

 private:
  TempDir root_;
};

struct PathRow {
  const char* name;
  FakeSysfs::Interface interface;
  NetworkPathStatus expected;
  friend void PrintTo(const PathRow& row, std::ostream* out) { *out << row.name; }
};

class NetworkPathLinuxTest : public testing::TestWithParam<PathRow> {};

TEST_P(NetworkPathLinuxTest, ClassifiesTheDefaultRouteInterface) {
  FakeSysfs sysfs;
  sysfs.add(GetParam().interface);
  const std::string route = GetParam().interface.name;
  const NetworkPathLinux path(sysfs.root(), [route] { return std::optional<std::string>(route); });
  EXPECT_EQ(path.current(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkPathLinuxTest,
    testing::Values(
        PathRow{"Ethernet", {"eth0"}, {true, false, false, true, "eth0"}},
        PathRow{"PredictableEthernetName", {"enp3s0"}, {true, false, false, true, "enp3s0"}},
        PathRow{"WiFiByDevtype", {"wlp2s0", "1", "0x1003", "up", "wlan"}, {true, true, false, false, "wlp2s0"}},
        PathRow{"WiFiByWirelessDirectory", {"wlan0", "1", "0x1003", "up", "", true}, {true, true, false, false, "wlan0"}},
        PathRow{"CellularByDevtype", {"wwan0", "1", "0x1003", "up", "wwan"}, {true, false, true, false, "wwan0"}},
        PathRow{"CellularRawIp", {"rmnet0", "519", "0x1091", "unknown"}, {true, false, true, false, "rmnet0"}},
        PathRow{"TunnelIsOther", {"tun0", "65534", "0x1091", "unknown"}, {true, false, false, false, "tun0"}},
        PathRow{"BridgeIsWired", {"br0", "1", "0x1003", "up", "bridge"}, {true, false, false, true, "br0"}},
        PathRow{"AdministrativelyDown", {"eth1", "1", "0x1002", "down"}, {}},
        PathRow{"NoCarrier", {"eth2", "1", "0x1003", "down"}, {}},
        PathRow{"LowerLayerDown", {"eth3", "1", "0x1003", "lowerlayerdown"}, {}}),
    [](const testing::TestParamInfo<PathRow>& row) { return row.param.name; });

TEST(LinuxNetworkPathEdgeTest, NoRouteOrAMissingInterfaceIsUnsatisfied) {
  FakeSysfs sysfs;
  sysfs.add({"eth0"});
  for (const std::optional<std::string>& route :
       {std::optional<std::string>(), std::optional<std::string>("eth9"), std::optional<std::string>("../eth0"),
        std::optional<std::string>("")}) {
    const NetworkPathLinux path(sysfs.root(), [route] { return route; });
    EXPECT_EQ(path.current(), NetworkPathStatus{}) << route.value_or("(none)");
  }
}

TEST(LinuxNetworkPathEdgeTest, TheMachinesOwnPathAgreesWithItsRoutingTable) {
  const auto route = defaultRouteInterface();
  const NetworkPathStatus status = NetworkPathLinux().current();
  if (!route) {
    EXPECT_FALSE(status.satisfied);
  } else {
    EXPECT_EQ(status.interface_name.empty() ? *route : status.interface_name, *route);
  }
}

TEST(LinuxNetworkPathEdgeTest, AFreshNetworkNamespaceIsOffline) {
  // A child process in a network namespace of its own has only a loopback interface that is
  // down, and no routes at all.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    const bool satisfied = NetworkPathLinux().current().satisfied || defaultRouteInterface().has_value();
    ::_exit(satisfied ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission to make a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FakeNetworkPathTest, ReturnsWhatWasSet) {
  FakeNetworkPath path;
  EXPECT_FALSE(path.current().satisfied);
  path.set({true, true, false, false, "wlan0"});
  EXPECT_TRUE(path.current().uses_wifi);
  EXPECT_EQ(path.reads(), 2);
}

}  // namespace
}  // namespace kv::platform
