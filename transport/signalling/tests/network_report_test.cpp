/*
 * Tests how a NetworkReport turns one measured network (interface kind, UDP reachability, public
 * IPv6, IPv4 mapping and an optional device name) into an outlook, two labels, a verdict and four
 * fact rows, and how it reads and writes wire JSON. They also test how NetworkDiagnosis combines a
 * local and a remote report into a yes, no or unknown likelihood plus a problem sentence, and the
 * fixed texts of DirectConnectionGuide. Most cases are tables fed to value-parameterised tests, so
 * a new case is one more row. The kWiFi constant and the report helper are shared by every table.
 */
#include "transport/signalling/network_report.h"

#include <gtest/gtest.h>

#include "transport/signalling/tests/print_support.h"

#include <unordered_set>

#include "transport/signalling/direct_connection_guide.h"
#include "transport/signalling/network_diagnosis.h"

namespace kv::signalling {
namespace {

using kv::signalling::PrintTo;  // rows print as their names

// U+2011 NON-BREAKING HYPHEN, as every "Wi‑Fi" of the panel is written.
const std::string kWiFi = "Wi\xE2\x80\x91" "Fi";

// Builds a report positionally as interface, UDP reachable, public IPv6, mapping, device; the JSON
// test below shows this order matching the wire keys. Leaving out the device gives a report like
// one decoded from JSON with no "device" key.
NetworkReport report(std::string interface, bool udp, bool ipv6, std::string mapping,
                     std::optional<std::string> device = std::nullopt) {
  return NetworkReport{std::move(interface), udp, ipv6, std::move(mapping), std::move(device)};
}

TEST(NetworkReportTest, WiFiIsWrittenWithANonBreakingHyphen) {
  // A "wifi" interface is labelled with the non-breaking hyphen, so a label typed with an ASCII
  // '-' fails here.
  EXPECT_EQ(report("wifi", true, false, "stable").interface_label(), kWiFi);
  // Proves kWiFi itself holds no ASCII hyphen, so the comparison above cannot pass by accident.
  EXPECT_EQ(kWiFi.find('-'), std::string::npos);
}

// One expected grading per report; each field is checked against the accessor of the same name.
struct GradeRow {
  NetworkReport report;
  DirectOutlook outlook;
  std::string interface_label;
  std::string status_label;
  std::string title;
  std::string detail;
};

class NetworkReportGradeTest : public testing::TestWithParam<GradeRow> {};

TEST_P(NetworkReportGradeTest, GradesLabelsAndVerdict) {
  const GradeRow& row = GetParam();
  // outlook() decides the grade; the labels and the verdict's title and detail are then checked
  // against the same row.
  EXPECT_EQ(row.report.outlook(), row.outlook);
  EXPECT_EQ(row.report.interface_label(), row.interface_label);
  EXPECT_EQ(row.report.status_label(), row.status_label);
  EXPECT_EQ(row.report.verdict().title, row.title);
  EXPECT_EQ(row.report.verdict().detail, row.detail);
}

// Read row by row: "offline" wins even with UDP and IPv6 present; UDP false gives blocked whatever
// the mapping; UDP with IPv6 is good even when the mapping "varies"; without IPv6 only "varies"
// gives strict. Unrecognised interfaces such as "satellite" or "other" are labelled "Other
// network", and the detail sentence then drops the network kind ("This network blocks UDP"). The
// IPv6 sentence appears only in the good-with-IPv6 case.
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkReportGradeTest,
    testing::Values(
        GradeRow{report("offline", true, true, "stable"), DirectOutlook::offline, "Offline", "Offline",
                 "No internet connection", "Connect to " + kWiFi + " or mobile data, then check again."},
        GradeRow{report("cellular", false, true, "stable"), DirectOutlook::blocked, "Mobile data", "UDP blocked",
                 "Direct connections won't work here",
                 "This mobile data network blocks UDP, the kind of traffic Kestrelvane needs for a direct connection."},
        GradeRow{report("wired", false, false, "unknown"), DirectOutlook::blocked, "Wired", "UDP blocked",
                 "Direct connections won't work here",
                 "This wired network blocks UDP, the kind of traffic Kestrelvane needs for a direct connection."},
        GradeRow{report("satellite", false, false, "unknown"), DirectOutlook::blocked, "Other network", "UDP blocked",
                 "Direct connections won't work here",
                 "This network blocks UDP, the kind of traffic Kestrelvane needs for a direct connection."},
        GradeRow{report("wifi", true, true, "varies"), DirectOutlook::good, kWiFi, "Network OK",
                 "Direct connections should work here",
                 "This network has IPv6 and lets Kestrelvane connect straight to your other devices."},
        GradeRow{report("wired", true, false, "stable"), DirectOutlook::good, "Wired", "Network OK",
                 "Direct connections should work here",
                 "This network lets Kestrelvane connect straight to your other devices."},
        GradeRow{report("other", true, false, "unknown"), DirectOutlook::good, "Other network", "Network OK",
                 "Direct connections should work here",
                 "This network lets Kestrelvane connect straight to your other devices."},
        // A mapping text the other end made up counts as not "varies".
        GradeRow{report("wifi", true, false, "sometimes"), DirectOutlook::good, kWiFi, "Network OK",
                 "Direct connections should work here",
                 "This network lets Kestrelvane connect straight to your other devices."},
        GradeRow{report("wifi", true, false, "varies"), DirectOutlook::strict, kWiFi, "Strict network",
                 "Direct connections may not work here",
                 "This " + kWiFi +
                     " network uses strict NAT. It can connect directly to most home networks, but not to another "
                     "strict network."},
        GradeRow{report("cellular", true, false, "varies"), DirectOutlook::strict, "Mobile data", "Strict network",
                 "Direct connections may not work here",
                 "This mobile data network uses strict NAT. It can connect directly to most home networks, but not "
                 "to another strict network."}));

// A report and the exact four facts it must yield, compared as a whole vector, so order counts.
struct FactsRow {
  NetworkReport report;
  std::vector<NetworkReport::Fact> facts;
};

class NetworkReportFactsTest : public testing::TestWithParam<FactsRow> {};

// The facts are always Connection, UDP, IPv6 and NAT; the bool marks the row that limits the
// connection, and at most one row is marked.
TEST_P(NetworkReportFactsTest, FourRowsInOrder) { EXPECT_EQ(GetParam().report.facts(), GetParam().facts); }

// Mapping texts show as "varies" to Strict, "stable" to Standard and "unknown" to Not measured.
// Offline marks only Connection, even with a strict NAT; a blocked UDP marks UDP; a wired strict
// NAT with IPv6 stays unmarked because IPv6 makes the outlook good.
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkReportFactsTest,
    testing::Values(
        FactsRow{report("wifi", true, false, "varies"),
                 {{"Connection", kWiFi, false}, {"UDP", "Allowed", false}, {"IPv6", "Not available", false},
                  {"NAT", "Strict", true}}},
        // Offline with UDP reachable: only the connection is the limit.
        FactsRow{report("offline", true, false, "varies"),
                 {{"Connection", "Offline", true}, {"UDP", "Allowed", false}, {"IPv6", "Not available", false},
                  {"NAT", "Strict", false}}},
        FactsRow{report("offline", false, false, "unknown"),
                 {{"Connection", "Offline", true}, {"UDP", "Blocked", false}, {"IPv6", "Not available", false},
                  {"NAT", "Not measured", false}}},
        FactsRow{report("cellular", false, false, "stable"),
                 {{"Connection", "Mobile data", false}, {"UDP", "Blocked", true}, {"IPv6", "Not available", false},
                  {"NAT", "Standard", false}}},
        FactsRow{report("wired", true, true, "varies"),
                 {{"Connection", "Wired", false}, {"UDP", "Allowed", false}, {"IPv6", "Available", false},
                  {"NAT", "Strict", false}}},
        FactsRow{report("wired", true, false, "unknown"),
                 {{"Connection", "Wired", false}, {"UDP", "Allowed", false}, {"IPv6", "Not available", false},
                  {"NAT", "Not measured", false}}}));

TEST(NetworkReportJsonTest, StrictWiFiReportDecodesWithoutDevice) {
  // The device key is optional on the wire, and a decoded strict Wi-Fi report grades just like one
  // built by hand.
  const auto decoded = core::decodeWire<NetworkReport>(
      R"({"interface":"wifi","udp_reachable":true,"has_public_ipv6":false,"ipv4_mapping":"varies"})");
  EXPECT_EQ(decoded, report("wifi", true, false, "varies"));
  EXPECT_FALSE(decoded.device.has_value());
  EXPECT_EQ(decoded.outlook(), DirectOutlook::strict);
  EXPECT_EQ(decoded.status_label(), "Strict network");
  // Index 3 is the NAT row, the one marked as the limit for a strict network.
  EXPECT_EQ(decoded.facts()[3], (NetworkReport::Fact{"NAT", "Strict", true}));
}

TEST(NetworkReportJsonTest, DeviceIsWrittenOnlyWhenPresentAndTakesPartInEquality) {
  // Keys come out in alphabetical order and "device" is written only when set, so output can be
  // compared as exact text.
  EXPECT_EQ(core::encodeWire(report("wired", true, false, "stable")),
            R"({"has_public_ipv6":false,"interface":"wired","ipv4_mapping":"stable","udp_reachable":true})");
  EXPECT_EQ(core::encodeWire(report("wired", true, false, "stable", "Mac")),
            R"({"device":"Mac","has_public_ipv6":false,"interface":"wired","ipv4_mapping":"stable","udp_reachable":true})");
  // Device takes part in equality, so the same network seen from two devices gives two different
  // reports.
  EXPECT_NE(report("wired", true, false, "stable", "Mac"), report("wired", true, false, "stable"));
  // The set keeps both reports, which needs hashing and equality to handle the optional device.
  const std::unordered_set<NetworkReport> set{report("wired", true, false, "stable", "Mac"),
                                              report("wired", true, false, "stable")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(NetworkReportJsonTest, ValuesAreTakenAsTheyComeButKeysAndTypesAreRequired) {
  // Interface and mapping strings are kept as they are even when no label knows them, and the
  // unknown key "x" is ignored.
  EXPECT_EQ(core::decodeWire<NetworkReport>(
                R"({"interface":"moon","udp_reachable":false,"has_public_ipv6":true,"ipv4_mapping":"?","device":"iPad","x":1})"),
            report("moon", false, true, "?", "iPad"));
  // Each text breaks one rule: no "interface", a string where a bool is needed, and no
  // "ipv4_mapping"; each must throw JsonError.
  for (const char* text : {R"({"udp_reachable":true,"has_public_ipv6":false,"ipv4_mapping":"stable"})",
                           R"({"interface":"wifi","udp_reachable":"yes","has_public_ipv6":false,"ipv4_mapping":"stable"})",
                           R"({"interface":"wifi","udp_reachable":true,"has_public_ipv6":false})"}) {
    // The text is streamed into the failure message so the failing case is named.
    EXPECT_THROW(core::decodeWire<NetworkReport>(text), core::JsonError) << text;
  }
}

// name becomes the gtest case name through the generator lambda of the table, so names must be
// unique and use only letters, digits and underscores.
struct DiagnosisRow {
  std::string name;
  std::optional<NetworkReport> local;
  std::optional<NetworkReport> remote;
  bool is_host;
  std::optional<bool> direct_likely;
  std::optional<std::string> problem;
};

class NetworkDiagnosisTest : public testing::TestWithParam<DiagnosisRow> {};

TEST_P(NetworkDiagnosisTest, VerdictAndProblem) {
  const DiagnosisRow& row = GetParam();
  // is_host true means the local report belongs to the Mac, which changes whose network each
  // problem sentence names.
  const NetworkDiagnosis diagnosis{row.local, row.remote, row.is_host};
  EXPECT_EQ(diagnosis.direct_likely(), row.direct_likely);
  EXPECT_EQ(diagnosis.problem(), row.problem);
}

// kGood and kStrictWiFi differ only in the mapping, so a row swapping one for the other tests
// strict NAT alone.
const NetworkReport kGood = report("wifi", true, false, "stable", "Mac");
const NetworkReport kStrictWiFi = report("wifi", true, false, "varies", "Mac");

// Without a local report the likelihood is unknown; without a remote one only a strict local side
// gives false. One strict side still passes, both strict fails. A local offline report wins over a
// blocked remote. A remote offline report gives false with no problem text. A remote with no
// device name seen from the host is called "the iPhone". A blocked remote still yields a problem
// even with no local report.
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkDiagnosisTest,
    testing::Values(
        DiagnosisRow{"NoLocalReport", std::nullopt, kGood, true, std::nullopt, std::nullopt},
        DiagnosisRow{"MacGoodRemoteAbsent", kGood, std::nullopt, true, std::nullopt, std::nullopt},
        DiagnosisRow{"MacStrictRemoteAbsent", kStrictWiFi, std::nullopt, true, false, std::nullopt},
        DiagnosisRow{"BothGood", kGood, report("cellular", true, true, "unknown"), true, true, std::nullopt},
        DiagnosisRow{"OneStrictSide", kStrictWiFi, kGood, true, true, std::nullopt},
        DiagnosisRow{"MacOffline", report("offline", false, false, "unknown"), kGood, true, false,
                     "This Mac is offline."},
        DiagnosisRow{"ViewerOffline", report("offline", true, false, "stable"), kGood, false, false,
                     "This device is offline."},
        DiagnosisRow{"MacUdpBlocked", report("wired", false, false, "unknown"), kGood, true, false,
                     "This Mac's wired network doesn't allow direct connections. Try another network on this Mac, or "
                     "allow UDP in the router or firewall."},
        DiagnosisRow{"ViewerOnMobileDataUdpBlocked", report("cellular", false, false, "unknown"), kGood, false, false,
                     "This mobile data network doesn't allow direct connections. Switch to " + kWiFi + "."},
        DiagnosisRow{"ViewerOnWiFiUdpBlocked", report("wifi", false, false, "unknown"), kGood, false, false,
                     "This " + kWiFi + " network doesn't allow direct connections. Switch to mobile data or another " +
                         kWiFi + "."},
        DiagnosisRow{"MacSeesIPadWiFiBlocked", kGood, report("wifi", false, false, "unknown", "iPad"), true, false,
                     "The iPad's " + kWiFi +
                         " network doesn't allow direct connections. Ask them to switch to mobile data or another " +
                         kWiFi + "."},
        DiagnosisRow{"MacSeesUnnamedCellularBlocked", kGood, report("cellular", false, false, "unknown"), true, false,
                     "The iPhone's mobile data network doesn't allow direct connections. Ask them to switch to " + kWiFi +
                         "."},
        DiagnosisRow{"ViewerSeesMacBlocked", kGood, report("wired", false, false, "unknown", "Mac"), false, false,
                     "Your Mac's wired network doesn't allow direct connections. Try another network on the Mac, or "
                     "allow UDP in its router or firewall."},
        DiagnosisRow{"RemoteBlockedWithoutLocalReport", std::nullopt, report("other", false, false, "unknown"), false,
                     std::nullopt,
                     "Your Mac's network doesn't allow direct connections. Try another network on the Mac, or allow "
                     "UDP in its router or firewall."},
        DiagnosisRow{"MacBothStrict", kStrictWiFi, report("cellular", true, false, "varies"), true, false,
                     "Both this Mac's " + kWiFi +
                         " network and the iPhone's mobile data network use strict NAT, so they can't reach each other "
                         "directly. Moving either device to another network usually fixes it."},
        DiagnosisRow{"ViewerBothStrict", report("cellular", true, false, "varies", "iPhone"),
                     report("wired", true, false, "varies", "Mac"), false, false,
                     "Both this mobile data network and your Mac's wired network use strict NAT, so they can't reach "
                     "each other directly. Moving either device to another network usually fixes it."},
        DiagnosisRow{"RemoteOfflineLocalFine", kGood, report("offline", false, false, "unknown"), true, false,
                     std::nullopt},
        DiagnosisRow{"LocalOfflineWinsOverRemoteBlocked", report("offline", false, false, "unknown"),
                     report("wifi", false, false, "unknown"), true, false, "This Mac is offline."}),
    [](const testing::TestParamInfo<DiagnosisRow>& row) { return row.param.name; });

TEST(DirectConnectionGuideTest, Texts) {
  // The guide's texts are fixed strings compared in full.
  EXPECT_EQ(DirectConnectionGuide::intro(),
            "Kestrelvane connects your iPhone or iPad straight to your Mac. Most networks allow this, but some don't. "
            "The app tells you which device's network is the problem.");
  EXPECT_EQ(DirectConnectionGuide::relay_note(),
            "When a direct connection isn't possible, Kestrelvane may connect through its encrypted relay instead. "
            "The relay passes the stream along without being able to see your screen.");
  // Each case is three strings compared in full, and vectors compare element by element, so
  // reordering the cases fails the test.
  const std::vector<DirectConnectionGuide::Case> fails = {
      {"building.2", "Office, school and hotel " + kWiFi,
       "Many of these networks block UDP or only allow web browsing. Switch to mobile data."},
      {"cup.and.saucer", "Public " + kWiFi + " before you sign in",
       "Caf\xC3\xA9 and airport " + kWiFi +
           " often blocks everything until you accept its terms in a browser. Open Safari first, then try again."},
      {"lock.shield", "VPNs, firewalls and security apps",
       "Some block UDP traffic. Pause the VPN, or allow Kestrelvane in the firewall."},
      {"arrow.triangle.swap", "Two strict networks",
       "A strict network can connect to most home networks, but not to another strict one. Some mobile networks are "
       "strict, so move either device to a different network."},
      {"wifi.router", "A Mac behind a locked-down router",
       "Rare at home, more common at work. Allow UDP in the router or firewall, or move the Mac to another network."},
  };
  // The cases that usually work, in the order the guide returns them.
  const std::vector<DirectConnectionGuide::Case> works = {
      {"house", "Home " + kWiFi, "Almost always works, on the same network or from anywhere else."},
      {"antenna.radiowaves.left.and.right", "Most mobile data",
       "Especially networks with IPv6, which connect directly with no NAT in the way."},
      {"wifi", "The same " + kWiFi + " as your Mac", "Connects locally and never leaves your network."},
  };
  EXPECT_EQ(DirectConnectionGuide::usually_fails(), fails);
  EXPECT_EQ(DirectConnectionGuide::usually_works(), works);
}

}  // namespace
}  // namespace kv::signalling
