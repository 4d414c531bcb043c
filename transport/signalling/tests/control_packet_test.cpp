/*
 * Tests encodeControlPacket and decodeControlPacket. Keys are written sorted, and the epoch is
 * required and may be read in lower case. Every payload kind survives an encode and decode with
 * equality on all fields. A non-finite number fails to encode, and malformed text fails to decode
 * with core::JsonError, while a kind the decoder does not know is still accepted.
 */
#include "transport/signalling/control_packet.h"

#include <gtest/gtest.h>

#include <limits>

#include "transport/signalling/feature_names.h"
#include "transport/signalling/tests/print_support.h"

namespace kv::signalling {
namespace {

using kv::signalling::PrintTo;  // rows print as their names

// The parse result is dereferenced directly, so this literal must parse.
const platform::Uuid kEpoch = *platform::Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");

TEST(ControlPacketTest, ReadyIsWrittenWithItsKeysInOrder) {
  ControlPacket ready{ControlPacket::kind_ready, kEpoch};
  ready.features = std::vector<std::string>{reroute_feature};
  // Keys come out alphabetically, epoch before features before kind, and the epoch is written in
  // upper case.
  EXPECT_EQ(encodeControlPacket(ready),
            R"({"epoch":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","features":["reroute_v1"],"kind":"ready"})");
}

TEST(ControlPacketTest, EpochIsRequiredAndMayBeLowerCase) {
  // Without an epoch, even a ready packet fails to decode.
  EXPECT_THROW(decodeControlPacket(R"({"kind":"ready","features":["reroute_v1"]})"), core::JsonError);
  const ControlPacket packet =
      decodeControlPacket(R"({"epoch":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","features":["reroute_v1"],"kind":"ready"})");
  // Once parsed, the lower-case text equals the upper-case constant.
  EXPECT_EQ(packet.epoch, kEpoch);
  EXPECT_EQ(packet.features, std::vector<std::string>{"reroute_v1"});
}

TEST(ControlPacketTest, EveryCarriedValueRoundTrips) {
  // Builds one packet per kind, each filling the payload field that matches its kind.
  const std::vector<ControlPacket> packets = [] {
    std::vector<ControlPacket> all;
    ControlPacket profile{ControlPacket::kind_profile, kEpoch};
    profile.profile = core::StreamProfile::baseline();
    profile.features = std::vector<std::string>{display_control_feature, cursor_feature};
    all.push_back(profile);

    ControlPacket geometry{ControlPacket::kind_geometry, kEpoch};
    geometry.geometry = core::DisplayGeometry{69733378, core::DesktopRect{0, 0, 1512, 982}, 3024, 1964, 2.0, 7};
    all.push_back(geometry);

    ControlPacket wallpaper{ControlPacket::kind_wallpaper, kEpoch};
    wallpaper.wallpaper = Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x3F, 0xFF};
    all.push_back(wallpaper);

    ControlPacket command{ControlPacket::kind_command, kEpoch};
    command.command = "mission_control";
    all.push_back(command);

    ControlPacket request{ControlPacket::kind_display_request, kEpoch};
    request.display_request = core::DisplayRequest{core::DisplayRequest::Action::match_viewer};
    request.display_request->viewer_width = 1194;
    request.display_request->viewer_height = 834;
    all.push_back(request);

    ControlPacket input{ControlPacket::kind_input, kEpoch};
    input.input = core::InputEvent{};
    input.input->session_epoch = kEpoch;
    input.input->sequence = 12;
    input.input->kind = core::InputKind::click;
    input.input->position = core::DesktopPoint{0.25, 0.75};
    all.push_back(input);

    ControlPacket cursor{ControlPacket::kind_cursor, kEpoch};
    cursor.cursor = RemoteCursor{true, Bytes{0x89, 'P', 'N', 'G'}, 24, 24, 4, 4, 0.5, 0.5};
    all.push_back(cursor);

    ControlPacket signal{ControlPacket::kind_signal, kEpoch};
    // A SignalPacket nests inside, carrying its own kind and epoch.
    signal.signal = SignalPacket{SignalPacket::kind_restart, kEpoch};
    all.push_back(signal);

    ControlPacket display{ControlPacket::kind_display, kEpoch};
    display.display = core::HostDisplayState{};
    all.push_back(display);
    return all;
  }();
  for (const auto& packet : packets) {
    const std::string text = encodeControlPacket(packet);
    // Equality covers every field, so any field dropped or altered on the way fails here, and the
    // text is printed alongside.
    EXPECT_EQ(decodeControlPacket(text), packet) << text;
  }
}

TEST(ControlPacketTest, WritingANonFiniteNumberFails) {
  ControlPacket cursor{ControlPacket::kind_cursor, kEpoch};
  // NaN as the cursor width cannot be written, so encoding throws instead of emitting it.
  cursor.cursor = RemoteCursor{false, std::nullopt, std::numeric_limits<double>::quiet_NaN(), 1, 0, 0};
  EXPECT_THROW(encodeControlPacket(cursor), core::JsonError);
}

TEST(ControlPacketTest, ReadingFailures) {
  // Each text must fail to decode. The cases are: not JSON, no kind, a short UUID, wallpaper text
  // that does not read as bytes, a number where the command text goes, a nested signal without its
  // kind, and a cursor missing its other fields.
  for (const char* text : {
           R"(not json)",
           R"({"epoch":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",                              // no kind
           R"({"kind":"ready","epoch":"6BA7B810"})",                                           // bad UUID
           R"({"kind":"wallpaper","epoch":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","wallpaper":"@@"})",
           R"({"kind":"command","epoch":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","command":3})",
           R"({"kind":"signal","epoch":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","signal":{}})",   // nested kind
           R"({"kind":"cursor","epoch":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","cursor":{"width":1}})",
       }) {
    EXPECT_THROW(decodeControlPacket(text), core::JsonError) << text;
  }
  // An unknown kind still decodes and is left to the receiver, and a null payload field raises no
  // error.
  EXPECT_EQ(decodeControlPacket(R"({"kind":"paint","epoch":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","input":null})").kind,
            "paint");
}

}  // namespace
}  // namespace kv::signalling
