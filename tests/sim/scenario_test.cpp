// Scenario files: a complete file, defaults, and every kind of error with
// what and where it is.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sim/firmware_model.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// Feeds JSON text to LoadScenario() and checks the Scenario it fills or the one-line error it
// reports. A full file and a bare one pin down parsing and defaults, the nesting test pins down
// the depth limit, and a parameterised table pairs mistakes with their exact messages. Devices
// become DeviceConfig values in file order, while a returns_as entry becomes a callable patch that
// is applied to a config later.
TEST(Scenario, LoadsAGoodFile) {
  const std::string text = R"({
    "devices": {
      "b": { "class": "legacy", "idProduct": "0x85", "bcdDevice": 288,
             "firmware": "2.0.327", "board_revision": 2, "board_revision_value": "0x100",
             "driver_version": "1.9.7", "program_state": "loader", "leave_ms": 10,
             "return_ms": 20, "never_leaves": true, "check_values": [5, "0xFFFFFFFF"],
             "bulk_accept": 4096, "bulk_stall_after": 10000, "max_packet_size": 64,
             "transfer_mode_value": 1, "text": "T", "date": "01.01.2020",
             "iso_alt_setting": false,
             "returns_as": { "firmware": "2.0.326", "idProduct": 7 },
             "faults": [ { "request": "0xE1", "value": 255, "from_call": 2, "calls": 3,
                           "reply": "02 00 00 00" },
                         { "request": 223, "fail": true },
                         { "request": 223, "index": 4, "reply_len": 28 } ] },
      "a": {}
    },
    "fail_notification_registration": true,
    "steps": [ { "do": "start" }, { "do": "plug", "device": "a", "after_ms": 500 },
               { "do": "idle", "ms": 250 }, { "do": "idle" }, { "do": "click_update" },
               { "do": "invoke_update" }, { "do": "unplug", "device": "b" },
               { "do": "close" } ]
  })";
  Scenario s;
  // Starts non-empty to prove that a successful load clears it.
  std::string error = "stale";
  ASSERT_TRUE(LoadScenario(text, &s, &error)) << error;
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(s.fail_notification_registration);
  ASSERT_EQ(s.devices.size(), 2u);
  const DeviceConfig& b = s.devices[0];  // file order, not sorted
  EXPECT_EQ(b.name, "b");
  // Ports are numbered by place in the file: "b" comes first and gets 1-1, "a" gets 1-2.
  EXPECT_EQ(b.port, "1-1");
  EXPECT_EQ(s.devices[1].port, "1-2");
  EXPECT_EQ(b.interface_class, InterfaceClass::kLegacy);
  // Numbers may be written as JSON numbers or as hex strings, so "0x85" and 288 can stand side by
  // side in one entry.
  EXPECT_EQ(b.id_product, 0x85);
  EXPECT_EQ(b.bcd_device, 288);
  EXPECT_EQ(b.firmware, (Version{2, 0, 327}));
  EXPECT_EQ(b.board_revision, 2);
  // board_revision_value takes precedence over board_revision, which is 2 here. Without it the
  // value follows board_revision, as the defaults test shows with 6.
  EXPECT_EQ(b.BoardRevisionValue(), 0x100u);
  EXPECT_EQ(b.driver_version, (Version{1, 9, 7}));
  EXPECT_EQ(b.program_state, ProgramState::kLoader);
  EXPECT_EQ(b.leave_ms, 10u);
  EXPECT_EQ(b.return_ms, 20u);
  EXPECT_TRUE(b.never_leaves);
  EXPECT_FALSE(b.never_returns);
  EXPECT_EQ(b.check_values, std::make_pair(5u, 0xFFFFFFFFu));
  EXPECT_EQ(b.bulk_accept, 4096u);
  EXPECT_EQ(b.bulk_stall_after, 10000u);
  EXPECT_EQ(b.max_packet_size, 64);
  EXPECT_EQ(b.Text(), "T");
  EXPECT_EQ(b.date, "01.01.2020");
  EXPECT_FALSE(b.iso_alt_setting);
  ASSERT_EQ(b.faults.size(), 3u);
  EXPECT_EQ(b.faults[0].request, 0xE1);
  EXPECT_EQ(b.faults[0].value, 255);
  // An omitted index stays unset, which differs from 0: unset matches any index, while 0 would be
  // a value to compare with.
  EXPECT_FALSE(b.faults[0].index.has_value());
  EXPECT_EQ(b.faults[0].from_call, 2u);
  EXPECT_EQ(b.faults[0].calls, 3u);
  EXPECT_EQ(b.faults[0].kind, RequestFault::Kind::kReply);
  EXPECT_EQ(b.faults[0].reply, (std::vector<uint8_t>{2, 0, 0, 0}));
  // The kind follows from which of "fail", "reply_len" and "reply" is present; the error table
  // below shows that two at once are refused.
  EXPECT_EQ(b.faults[1].kind, RequestFault::Kind::kFail);
  EXPECT_EQ(b.faults[2].kind, RequestFault::Kind::kReplyLen);
  EXPECT_EQ(b.faults[2].reply_len, 28u);
  ASSERT_TRUE(b.returns_as);
  // The patch changes its argument, so it is given a copy. Keys it does not name keep their
  // values: firmware and product id change, the legacy class stays.
  DeviceConfig returned = b;
  returned.returns_as(returned);
  EXPECT_EQ(returned.firmware, (Version{2, 0, 326}));
  EXPECT_EQ(returned.id_product, 7);
  EXPECT_EQ(returned.interface_class, InterfaceClass::kLegacy);

  ASSERT_EQ(s.steps.size(), 8u);
  EXPECT_EQ(s.steps[1].do_, "plug");
  EXPECT_EQ(s.steps[1].device, "a");
  EXPECT_EQ(s.steps[1].after_ms, 500u);
  EXPECT_EQ(s.steps[2].ms, 250u);
  // An idle step without "ms" gets 100.
  EXPECT_EQ(s.steps[3].ms, 100u);
  EXPECT_FALSE(s.steps[6].after_ms.has_value());
}

TEST(Scenario, EmptyDeviceEntryHasTheDefaults) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(LoadScenario(R"({"devices": {"a": {}}, "steps": []})", &s, &error)) << error;
  const DeviceConfig& a = s.devices.at(0);
  const DeviceConfig defaults;
  EXPECT_EQ(a.interface_class, InterfaceClass::kWinUsb);
  EXPECT_EQ(a.id_product, 3);
  EXPECT_EQ(a.bcd_device, 0x0100);
  EXPECT_EQ(a.firmware, (Version{2, 1, 400}));
  EXPECT_EQ(a.date, "12.03.2023");
  // Without a "text" key the text carries the firmware version, 2.1.400; the good file above
  // replaces it with "T".
  EXPECT_EQ(a.Text(), "KVR7 2.1.400");
  EXPECT_EQ(a.board_revision, 6);
  EXPECT_EQ(a.BoardRevisionValue(), 6u);
  EXPECT_EQ(a.transfer_mode_value, 1u);
  EXPECT_EQ(a.max_packet_size, 512);
  EXPECT_EQ(a.driver_version, (Version{3, 0, 100}));
  EXPECT_EQ(a.program_state, ProgramState::kApplication);
  EXPECT_EQ(a.leave_ms, 300u);
  EXPECT_EQ(a.return_ms, 1500u);
  EXPECT_FALSE(a.never_leaves || a.never_returns || a.returns_as || a.check_values ||
               a.bulk_accept || a.bulk_stall_after);
  EXPECT_TRUE(a.faults.empty());
  EXPECT_FALSE(s.fail_notification_registration);
}

TEST(Scenario, UnreadableFile) {
  Scenario s;
  std::string error;
  // A file that cannot be read has no byte position or key to report, so the error names the path
  // as given.
  EXPECT_FALSE(LoadScenarioFile("/nonexistent/x.json", &s, &error));
  EXPECT_EQ(error, "cannot read /nonexistent/x.json");
}

// `returns_as` nested `levels` deep inside device "a".
std::string NestedReturnsAs(int levels) {
  // The text opens levels + 3 objects: the file, "devices", one for each level and the innermost
  // {}. With 61 levels that makes 64, the deepest allowed; 62 makes 65.
  std::string text = R"({"devices": {"a": )";
  for (int i = 0; i < levels; ++i) text += R"({"returns_as": )";
  text += "{}";
  text += std::string(levels, '}');
  return text + "}}";
}

// Deep nesting is refused from the raw text with the one-line error; nothing
// recurses into it (a file 100,000 levels deep used to overflow the stack).
TEST(Scenario, NestingIsBoundedBeforeAnythingRecurses) {
  struct Case {
    const char* what;
    std::string json;
    bool loads;
  };
  // The long runs of brackets are not valid scenarios either, yet the depth error has to come
  // first. In the last case 200 brackets, an escaped quote and more braces all sit inside one
  // string and add no depth, so the text is just 3 levels deep and loads.
  const std::vector<Case> cases{
      {"returns_as at the bound", NestedReturnsAs(61), true},
      {"returns_as one level past it", NestedReturnsAs(62), false},
      {"returns_as 10,000 deep", NestedReturnsAs(10000), false},
      {"devices as arrays 100,000 deep",
       R"({"devices": )" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
      {"unclosed brackets", std::string(100000, '['), false},
      {"brackets and quotes inside strings do not count",
       R"({"devices": {"a": {"text": ")" + std::string(200, '[') + R"(\"{{{{"}}})", true},
  };
  for (const Case& c : cases) {
    Scenario s;
    std::string error;
    EXPECT_EQ(LoadScenario(c.json, &s, &error), c.loads) << c.what << ": " << error;
    if (!c.loads) {
      // With position 0, rfind can match only at the start, so this is a prefix test; the byte
      // number differs from case to case.
      EXPECT_EQ(error.rfind("nested deeper than 64 levels at byte ", 0), 0u) << c.what;
    }
  }
  std::string error;
  // Bytes are counted from 1. The object and the first two brackets end at byte 14 with depth 3,
  // so the 62nd bracket of the run, at byte 76, opens level 65. A null scenario will do because
  // the text is refused before there is anything to store.
  EXPECT_FALSE(LoadScenario(R"({"devices": [[)" + std::string(70, '[') + "]", nullptr, &error));
  EXPECT_EQ(error, "nested deeper than 64 levels at byte 76");

  // A chain at the bound still applies level by level, one return at a time.
  Scenario s;
  ASSERT_TRUE(LoadScenario(NestedReturnsAs(61), &s, &error)) << error;
  DeviceConfig device = s.devices.at(0);
  for (int i = 0; i < 61; ++i) {
    ASSERT_TRUE(device.returns_as) << i;
    // The patch installs the next level in device.returns_as, so it is moved out first; run in
    // place, it would replace itself while executing. The explicit null matters for the last
    // patch, which sets no successor and would otherwise leave whatever the move left behind.
    ConfigPatch patch = std::move(device.returns_as);  // as a return takes it
    device.returns_as = nullptr;
    patch(device);
  }
  // The 61st patch came from the innermost {}, so the chain must now be used up.
  EXPECT_FALSE(device.returns_as);
}

// One faulty file and the full message expected for it. The table fills these pointers with string
// literals, which live as long as the program.
struct ErrorCase {
  const char* what;
  const char* json;
  const char* error;
};

// Names the case in test listings (ctest shows this instead of raw bytes).
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

// Adds nothing to its base; it gives the table a suite name and lets TEST_P read one ErrorCase
// through GetParam().
class ScenarioErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScenarioErrors, NameWhatAndWhere) {
  Scenario s;
  std::string error;
  EXPECT_FALSE(LoadScenario(GetParam().json, &s, &error)) << GetParam().what;
  // Compared as a whole, so a change to the wording, the path or the quoting of a message has to
  // be made in the table too.
  EXPECT_EQ(error, GetParam().error) << GetParam().what;
}

// Most messages open with the place: `file` for the top level, a dotted path for a device key,
// `step N` for a step. Steps count from 1, but faults[0] is the first fault. The offending value
// is echoed as JSON, which is why strings keep their quotes and numbers have none. Range cases sit
// just past the limit: 65536 for a 16-bit id, 256 for the first part of a version. In the first
// row the text is 12 bytes long, so byte 13 is where more input was needed.
INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioErrors,
    ::testing::Values(
        ErrorCase{"not JSON", R"({"devices": )", "malformed JSON at byte 13"},
        ErrorCase{"not an object", R"([1])", "file: expected an object, got [1]"},
        ErrorCase{"unknown top key", R"({"device": {}})", "file: unknown key \"device\""},
        ErrorCase{"unknown device key", R"({"devices": {"a": {"colour": 1}}})",
                  "devices.a: unknown key \"colour\""},
        ErrorCase{"device not an object", R"({"devices": {"a": 3}})",
                  "devices.a: expected an object, got 3"},
        ErrorCase{"wrong type", R"({"devices": {"a": {"never_leaves": "yes"}}})",
                  "devices.a.never_leaves: expected true or false, got \"yes\""},
        ErrorCase{"string where number", R"({"devices": {"a": {"leave_ms": "soon"}}})",
                  "devices.a.leave_ms: malformed number \"soon\""},
        ErrorCase{"malformed hex", R"({"devices": {"a": {"idProduct": "0xZZ"}}})",
                  "devices.a.idProduct: malformed number \"0xZZ\""},
        ErrorCase{"fraction", R"({"devices": {"a": {"return_ms": 1.5}}})",
                  "devices.a.return_ms: malformed number 1.5"},
        ErrorCase{"negative", R"({"devices": {"a": {"return_ms": -1}}})",
                  "devices.a.return_ms: number out of range -1"},
        ErrorCase{"too large", R"({"devices": {"a": {"idProduct": 65536}}})",
                  "devices.a.idProduct: number out of range 65536"},
        ErrorCase{"malformed version", R"({"devices": {"a": {"firmware": "2.x.400"}}})",
                  "devices.a.firmware: malformed version \"2.x.400\" (expected major.minor.build)"},
        ErrorCase{"two-part version", R"({"devices": {"a": {"driver_version": "3.0"}}})",
                  "devices.a.driver_version: malformed version \"3.0\" (expected major.minor.build)"},
        ErrorCase{"version out of range", R"({"devices": {"a": {"firmware": "256.0.1"}}})",
                  "devices.a.firmware: version number out of range \"256.0.1\""},
        ErrorCase{"unknown class", R"({"devices": {"a": {"class": "hid"}}})",
                  "devices.a.class: unknown class \"hid\" (legacy, winusb or alt-legacy)"},
        ErrorCase{"unknown state", R"({"devices": {"a": {"program_state": "boot"}}})",
                  "devices.a.program_state: unknown program state \"boot\" (application or loader)"},
        ErrorCase{"check values", R"({"devices": {"a": {"check_values": [1]}}})",
                  "devices.a.check_values: expected [first, second], got [1]"},
        ErrorCase{"returns_as key", R"({"devices": {"a": {"returns_as": {"x": 1}}}})",
                  "devices.a.returns_as: unknown key \"x\""},
        ErrorCase{"fault without request", R"({"devices": {"a": {"faults": [{"fail": true}]}}})",
                  "devices.a.faults[0]: missing key \"request\""},
        ErrorCase{"fault with two kinds",
                  R"({"devices": {"a": {"faults": [{"request": 1, "fail": true, "reply_len": 2}]}}})",
                  "devices.a.faults[0]: exactly one of \"fail\", \"reply_len\", \"reply\" is needed"},
        ErrorCase{"fault reply bytes",
                  R"({"devices": {"a": {"faults": [{"request": 1, "reply": "0 00"}]}}})",
                  "devices.a.faults[0].reply: malformed hex bytes \"0 00\" (expected pairs like \"02 00\")"},
        ErrorCase{"fault unknown key",
                  R"({"devices": {"a": {"faults": [{"request": 1, "fail": true, "when": 2}]}}})",
                  "devices.a.faults[0]: unknown key \"when\""},
        ErrorCase{"from_call 0",
                  R"({"devices": {"a": {"faults": [{"request": 1, "fail": true, "from_call": 0}]}}})",
                  "devices.a.faults[0].from_call: calls are counted from 1"},
        ErrorCase{"unknown device in a step",
                  R"({"devices": {"a": {}}, "steps": [{"do": "start"}, {"do": "plug", "device": "z"}]})",
                  "step 2.device: unknown device \"z\""},
        ErrorCase{"plug without device", R"({"steps": [{"do": "plug"}]})",
                  "step 1: missing key \"device\""},
        ErrorCase{"unknown step", R"({"steps": [{"do": "jump"}]})",
                  "step 1.do: unknown step \"jump\""},
        ErrorCase{"key of another step", R"({"steps": [{"do": "start", "ms": 5}]})",
                  "step 1: unknown key \"ms\""},
        ErrorCase{"idle ms malformed", R"({"steps": [{"do": "idle", "ms": "0x"}]})",
                  "step 1.ms: malformed number \"0x\""},
        ErrorCase{"steps not a list", R"({"steps": {}})", "steps: expected a list, got {}"},
        ErrorCase{"flag type", R"({"fail_notification_registration": 1})",
                  "fail_notification_registration: expected true or false, got 1"},
        ErrorCase{"empty device name", R"({"devices": {"": {}}, "steps": [{"do": "plug", "device": ""}]})",
                  "devices: a device needs a non-empty name"},
        // The error is printed as one line, whatever the file's names hold.
        ErrorCase{"control characters in a key",
                  R"({"devices": {"a\nb": {"x\ty": 1}}})",
                  "devices.a\\u000ab: unknown key \"x\\u0009y\""}));

}  // namespace
}  // namespace sim
