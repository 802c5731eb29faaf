/*
 * Runs commands in process against a simulated bus and turns their results into values a test can
 * check. Run wires string streams, or a failing output, into a CommandEnvironment, lends it the
 * fixture's host and collects status and text in a CommandRun, whose methods split that text into
 * lines and JSON events. The bus and host outlive a single Run, so successive commands see the
 * same devices until ResetBus.
 */
#include "command_fixture.h"

#include <sstream>

#include "app/cli/command_host.h"
#include "app/cli/command_line.h"
#include "app/core/language.h"
#include "platform/message_box.h"
#include "platform/strings.h"
#include "scenario_device.h"

namespace {

// Standard input whose first read runs `asked` (the person takes the
// question's time; devices may change meanwhile), then gives `data`.
class AskingBuffer : public std::streambuf {
 public:
  AskingBuffer(std::string data, std::function<void()> asked)
      : data_(std::move(data)), asked_(std::move(asked)) {}

 protected:
  // The stream calls this when it has no characters left. The first call runs the callback and
  // then hands over the whole input at once; the next one reports end of input.
  int_type underflow() override {
    if (asked_) {
      // The callback is moved out and the member cleared before the call, so it runs once even if
      // it reads this stream itself.
      const std::function<void()> asked = std::move(asked_);
      asked_ = nullptr;
      asked();
    }
    if (given_ || data_.empty()) return traits_type::eof();
    given_ = true;
    // The read area points straight into data_, which must therefore stay unchanged from here on.
    setg(data_.data(), data_.data(), data_.data() + data_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string data_;
  std::function<void()> asked_;
  bool given_ = false;
};

// Standard output on a full disk or a closed descriptor: nothing arrives.
class FailingBuffer : public std::streambuf {
 protected:
  // Single characters arrive here and blocks in xsputn; both have to refuse for every kind of
  // write to put the stream in a failed state.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

}  // namespace

std::vector<std::string> CommandRun::Lines() const {
  std::vector<std::string> lines;
  std::istringstream text(out);
  // A final line end adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
  // and "b".
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

std::vector<nlohmann::ordered_json> CommandRun::Events() const {
  std::vector<nlohmann::ordered_json> events;
  for (const std::string& line : Lines()) {
    // With exceptions off, a bad line yields a discarded value. The expectation below does not
    // stop the test, so that value is still added and keeps the events aligned with the lines.
    nlohmann::ordered_json event = nlohmann::ordered_json::parse(line, nullptr, false);
    EXPECT_FALSE(event.is_discarded()) << "not a JSON line: " << line;
    events.push_back(event);
  }
  return events;
}

std::vector<nlohmann::ordered_json> CommandRun::EventsOf(const std::string& name) const {
  std::vector<nlohmann::ordered_json> chosen;
  for (const nlohmann::ordered_json& event : Events()) {
    // value() throws on anything but an object, so the type is checked first; this also skips
    // discarded lines.
    if (event.is_object() && event.value("event", "") == name) chosen.push_back(event);
  }
  return chosen;
}

CommandTest::CommandTest() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // Names of parameterized tests contain slashes, which would create nested directories: "A/B.C/0"
  // becomes "A_B.C_0".
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  dir_ = std::filesystem::path(testing::TempDir()) / "kvr7_command_tests" / name;
  // Clears what an interrupted earlier run of the same test may have left, so the history starts
  // empty.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  history_path_ = history_file();
  ResetBus();
  platform::SetMessageBoxSink(
      [this](const UnicodeString& text, const UnicodeString& caption, uint32_t) {
        boxes_.push_back(platform::Narrow(caption) + ": " + platform::Narrow(text));
        return platform::IDOK;
      });
}

CommandTest::~CommandTest() {
  platform::SetMessageBoxSink({});
  // The host was built on *env_, so it has to go before the environment does.
  host_.reset();
  env_.reset();
  std::filesystem::remove_all(dir_);
}

void CommandTest::ResetBus() {
  host_.reset();
  env_.reset();
  env_ = std::make_unique<sim::SimEnvironment>();
  host_ = std::make_unique<SimCommandHost>(*env_);
}

sim::FirmwareModel& CommandTest::Add(const std::string& name, const std::string& json) {
  return env_->bus.Add(ScenarioDevice(name, json));
}

sim::FirmwareModel& CommandTest::Plug(const std::string& name, const std::string& json) {
  sim::FirmwareModel& model = Add(name, json);
  env_->bus.Plug(name);
  return model;
}

void CommandTest::PlugAt(const std::string& name, uint64_t ms) { env_->bus.PlugAfter(name, ms); }

void CommandTest::UnplugAt(const std::string& name, uint64_t ms) {
  env_->bus.UnplugAfter(name, ms);
}

CommandRun CommandTest::Run(const std::vector<std::string>& arguments, const RunOptions& options) {
  // The pointers refer to the caller's strings, which outlive the call.
  std::vector<const char*> argv = {"/usr/bin/kvr7-update"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  std::ostringstream out;
  std::ostringstream err;
  AskingBuffer input(options.input, options.while_asking);
  std::istream in(&input);
  FailingBuffer failing;
  std::ostream failing_out(&failing);
  CommandEnvironment environment;
  // With out_fails set, `out` receives nothing and the run's text stays empty.
  environment.out = options.out_fails ? &failing_out : &out;
  environment.err = &err;
  environment.in = &in;
  environment.in_is_terminal = options.in_is_terminal;
  environment.err_is_terminal = options.err_is_terminal;
  SimCommandHost& host = *host_;
  // The command owns and destroys the host it is given, so it gets a wrapper and host_ remains for
  // the next run.
  environment.make_host = [&host] { return std::make_unique<BorrowedCommandHost>(host); };
  if (options.keep_history) environment.history_file = history_path_;
  CommandRun run;
  const std::optional<int> status =
      RunCommandLine(static_cast<int>(argv.size()), argv.data(), environment);
  run.status = status.value_or(-1);
  run.out = out.str();
  run.err = err.str();
  // --language chose the process's language; the next run starts German.
  SetLanguage(Language::kGerman);
  return run;
}
