// The launcher run end to end: launcher files made by the kvr build step,
// started natively (POSIX layer), under wine64 (the x86_64 Windows build) or
// under wine32 through qemu (the i686 product), with the fake engine
// recording how it was started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "archive/records.h"
#include "support/archive_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::ReadFileBytes;
using testing_support::TTempDir;
using testing_support::WriteFileBytes;

constexpr char EngineEntry[] = "Installer\\KavraInstall.exe";
constexpr char EngineExitCode[] = "7";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TRunResult {
  int ExitCode = -1;
  std::string Stderr;
};

// Starts argv in cwd with extra environment settings (NAME=VALUE; "NAME"
// alone removes it), its standard error going to stderrFile; returns its
// process id, or -1.
pid_t StartProcess(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& settings,
                   const fs::path& stderrFile) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    env[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& s : settings) {
    const std::size_t eq = s.find('=');
    if (eq == std::string::npos)
      env.erase(s);
    else
      env[s.substr(0, eq)] = s;
  }
  std::vector<char*> envp, args;
  for (auto& [name, entry] : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for a process that StartProcess started; takes its standard error.
TRunResult FinishProcess(pid_t pid, const fs::path& stderrFile) {
  TRunResult result;
  if (pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.Stderr = ReadText(stderrFile);
  fs::remove(stderrFile);
  return result;
}

TRunResult RunProcess(const std::vector<std::string>& argv, const fs::path& cwd,
                      const std::vector<std::string>& settings, const fs::path& stderrFile) {
  return FinishProcess(StartProcess(argv, cwd, settings, stderrFile), stderrFile);
}

// How a launcher file is started, and where its files land on the host.
class TRunner {
 public:
  virtual ~TRunner() = default;
  virtual fs::path WindowsDir() const = 0;
  // The temporary-files folder the launcher is given: TempOverride when set.
  fs::path TempDir() const { return TempOverride.empty() ? DefaultTempDir() : TempOverride; }
  virtual fs::path DefaultTempDir() const = 0;
  // A host path as the launcher names it, and back.
  virtual std::string ToTarget(const fs::path& path) const = 0;
  virtual fs::path ToHost(const std::string& path) const = 0;
  // Starts the launcher with arguments; the engine records to record, the
  // launcher's standard error goes to scratch.
  virtual pid_t Start(const fs::path& launcher, const fs::path& cwd, const fs::path& record, const fs::path& scratch,
                      const std::vector<std::string>& arguments) const = 0;
  TRunResult Run(const fs::path& launcher, const fs::path& cwd, const fs::path& record, const fs::path& scratch,
                 const std::vector<std::string>& arguments = {}) const {
    return FinishProcess(Start(launcher, cwd, record, scratch, arguments), scratch);
  }
  // Whether the launcher sounded the beep or showed a box, as far as this
  // runner can see them (natively there is no box).
  virtual bool Beeped(const TRunResult& run) const = 0;
  virtual bool Boxed(const TRunResult& run) const = 0;

  fs::path TempOverride;
  // Environment settings (NAME=VALUE) for every launcher this runner starts
  // and so for their engines.
  std::vector<std::string> Settings;
};

// The error report's line on standard error, without its line end; empty
// when there is none. Standard error is redirected to a file in these runs,
// so the line is the whole report.
std::string ErrorLine(const std::string& stderrText) {
  const std::string prefix = "Application Error: ";
  std::size_t at = stderrText.rfind(prefix);
  while (at != std::string::npos && at > 0 && stderrText[at - 1] != '\n' && stderrText[at - 1] != '\a') {
    at = stderrText.rfind(prefix, at - 1);
  }
  if (at == std::string::npos) return "";
  std::string line = stderrText.substr(at, stderrText.find('\n', at) - at);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

class TNativeRunner : public TRunner {
 public:
  explicit TNativeRunner(const fs::path& root) : FRoot(root) {}
  fs::path WindowsDir() const override { return FRoot / "Windows dir"; }
  fs::path DefaultTempDir() const override { return FRoot / "temp dir"; }
  std::string ToTarget(const fs::path& path) const override { return path.string(); }
  fs::path ToHost(const std::string& path) const override { return path; }
  pid_t Start(const fs::path& launcher, const fs::path& cwd, const fs::path& record, const fs::path& scratch,
              const std::vector<std::string>& arguments) const override {
    std::vector<std::string> argv{launcher.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> settings{"KVR_WINDOWS_DIR=" + WindowsDir().string(), "TMPDIR=" + TempDir().string(),
                                      "KVR_FAKE_ENGINE_RECORD=" + record.string(),
                                      std::string("KVR_FAKE_ENGINE_EXIT=") + EngineExitCode};
    settings.insert(settings.end(), Settings.begin(), Settings.end());
    return StartProcess(argv, cwd, settings, scratch);
  }
  bool Beeped(const TRunResult& run) const override { return run.Stderr.starts_with("\a"); }
  bool Boxed(const TRunResult&) const override { return false; }

 private:
  fs::path FRoot;
};

// wine (the loader command KVR_WINE_LOADER) with the prefix in the build
// tree; the prefix's relay filter (set by the prefix fixture) traces
// MessageBeep and MessageBoxW.
class TWineRunner : public TRunner {
 public:
  fs::path WindowsDir() const override { return fs::path(KVR_WINEPREFIX) / "drive_c/windows"; }
  fs::path DefaultTempDir() const override {
    const passwd* user = getpwuid(getuid());
    return fs::path(KVR_WINEPREFIX) / "drive_c/users" / (user ? user->pw_name : "root") / "Temp";
  }
  std::string ToTarget(const fs::path& path) const override {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }
  fs::path ToHost(const std::string& path) const override {
    std::string rest = path.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
    if (drive == 'z') return rest;
    return fs::path(KVR_WINEPREFIX) / (std::string("drive_") + drive) / rest.substr(1);
  }
  pid_t Start(const fs::path& launcher, const fs::path& cwd, const fs::path& record, const fs::path& scratch,
              const std::vector<std::string>& arguments) const override {
    std::vector<std::string> argv{KVR_WINE_LOADER};
    if (TempOverride.empty()) {
      argv.push_back(launcher.string());
      argv.insert(argv.end(), arguments.begin(), arguments.end());
    } else {
      // Wine sets TEMP and TMP from the prefix's registry; a batch file sets
      // them for the launcher alone (a command line's quotes would reach the
      // command interpreter escaped).
      const std::string temp = ToTarget(TempOverride);
      const fs::path batch = scratch.string() + ".bat";
      WriteFileBytes(batch, testing_support::BytesOf("@set TEMP=" + temp + "\r\n@set TMP=" + temp + "\r\n@\"" +
                                                     ToTarget(launcher) + "\"\r\n@exit %ERRORLEVEL%\r\n"));
      argv.insert(argv.end(), {"cmd", "/c", ToTarget(batch)});
    }
    std::vector<std::string> settings{std::string("WINEPREFIX=") + KVR_WINEPREFIX,
                                      "WINEDEBUG=-all,+relay",
                                      "DISPLAY",
                                      "WAYLAND_DISPLAY",
                                      "KVR_FAKE_ENGINE_RECORD=" + ToTarget(record),
                                      std::string("KVR_FAKE_ENGINE_EXIT=") + EngineExitCode};
    settings.insert(settings.end(), Settings.begin(), Settings.end());
    return StartProcess(argv, cwd, settings, scratch);
  }
  bool Beeped(const TRunResult& run) const override {
    return run.Stderr.find("Call user32.MessageBeep(00000000)") != std::string::npos;
  }
  bool Boxed(const TRunResult& run) const override {
    return run.Stderr.find("Call user32.MessageBoxW(") != std::string::npos;
  }
};

std::string EscapeRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// What the fake engine recorded: "name=value" lines.
using TRecord = std::map<std::string, std::string>;

TRecord ReadRecord(const fs::path& path) {
  TRecord record;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t eq = line.find('=');
    record[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return record;
}

std::set<fs::path> FilesIn(const fs::path& dir) {
  std::set<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) files.insert(entry.path());
  return files;
}

bool HaveLhaTools() { return fs::exists("/usr/bin/jlha") && fs::exists("/usr/bin/lhasa"); }

class LauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (KVR_E2E_WINE) {
      if (!fs::exists(KVR_SETUP_IMAGE) || !fs::exists(std::vector<std::string>{KVR_WINE_LOADER}.front())) {
        GTEST_SKIP() << "no Windows build or no wine: set KVR_WIN64_BUILD_DIR to a build with Setup.exe";
      }
      FRunner = std::make_unique<TWineRunner>();
    } else {
      FRunner = std::make_unique<TNativeRunner>(FDir.Path());
    }
    fs::create_directories(FRunner->WindowsDir());
    fs::create_directories(FRunner->TempDir());
    fs::remove_all(WindowsEngine());  // the wine prefix's Windows folder outlives the tests
    FTempBefore = FilesIn(FRunner->TempDir());
    fs::create_directories(FDir / "with space");
  }

  // Every file the run left behind is removed: the engine and the staged archive.
  void TearDown() override {
    if (!FRunner) return;
    fs::remove_all(FRunner->WindowsDir() / "KavraInstall.exe");
    for (const auto& file : FilesIn(FRunner->TempDir())) {
      if (!FTempBefore.contains(file)) fs::remove_all(file);
    }
  }

  void Kvr(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KVR_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    const TRunResult run = RunProcess(argv, FDir.Path(), {}, FDir / "kvr.err");
    ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  }

  fs::path StoredArchive(const std::string& name, const std::vector<std::string>& files) {
    const fs::path archive = FDir / name;
    std::vector<std::string> args{"create", "-m", "store", archive.string()};
    args.insert(args.end(), files.begin(), files.end());
    Kvr(args);
    return archive;
  }

  // Made once per test program: jlha takes seconds.
  fs::path Lh5EngineArchive() {
    static const TTempDir cache;
    const fs::path archive = cache / "lh5 engine.spis";
    if (fs::exists(archive)) return archive;
    const TRunResult run =
        RunProcess({"python3", KVR_MAKE_FIXTURES, "lh5-archive", KVR_FAKE_ENGINE, archive.string(), EngineEntry},
                   FDir.Path(), {}, FDir / "lh5.err");
    EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
    return archive;
  }

  fs::path Readme() {
    const fs::path readme = FDir / "readme.txt";
    WriteFileBytes(readme, testing_support::BytesOf("Read me first.\n"));
    return readme;
  }

  // A launcher file, by default with the spaces in its path that installers
  // meet. Force takes a first archive without the installer engine.
  fs::path Launcher(const std::vector<fs::path>& archives, fs::path launcher = {}, bool force = false) {
    if (launcher.empty()) launcher = FDir / "with space" / "my setup.exe";
    std::vector<std::string> args{"build", "--image", KVR_SETUP_IMAGE, "-o", launcher.string()};
    if (force) args.emplace_back("--force");
    for (const auto& a : archives) args.push_back(a.string());
    Kvr(args);
    return launcher;
  }

  TRunResult Run(const fs::path& launcher) {
    return FRunner->Run(launcher, FDir / "with space", Record(), FDir / "run.err");
  }

  fs::path Record() const { return FDir / "engine record.txt"; }
  fs::path WindowsEngine() const { return FRunner->WindowsDir() / "KavraInstall.exe"; }

  std::vector<fs::path> NewTempFiles() const {
    std::vector<fs::path> files;
    for (const auto& file : FilesIn(FRunner->TempDir())) {
      if (!FTempBefore.contains(file)) files.push_back(file);
    }
    return files;
  }

  // The payload offset the build step wrote into the launcher file.
  static std::int64_t PayloadOffset(const fs::path& launcher) {
    const std::string bytes = ReadText(launcher);
    const std::size_t at = bytes.find("KVR_SIZE");
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + 8 + i]);
    return value;
  }

  TTempDir FDir;
  std::unique_ptr<TRunner> FRunner;
  std::set<fs::path> FTempBefore;
};

// Checks a run that started the engine: both switches whole, the staged
// archive equal to the first block's, the engine equal to the entry.
void ExpectEngineStarted(const TRunner& runner, const TRecord& record, const fs::path& launcher, const fs::path& cwd,
                         const fs::path& firstArchive, const fs::path& expectedEngine) {
  ASSERT_EQ(record.count("argc"), 1u) << "the engine did not run";
  EXPECT_EQ(record.at("argc"), "3");
  EXPECT_EQ(record.at("arg1"), "/SOURCE=" + runner.ToTarget(launcher));
  ASSERT_EQ(record.at("arg2").rfind("/DATA=", 0), 0u);
  EXPECT_EQ(record.at("cwd"), runner.ToTarget(cwd));
  const std::string dataFile = record.at("arg2").substr(6);
  const fs::path hostData = runner.ToHost(dataFile);
  EXPECT_EQ(hostData.parent_path(), runner.TempDir());
  EXPECT_TRUE(hostData.filename().string().starts_with("KVR") && hostData.extension() == ".tmp") << hostData;
  EXPECT_EQ(ReadFileBytes(hostData), ReadFileBytes(firstArchive));
  EXPECT_EQ(runner.ToHost(record.at("arg0")), expectedEngine);
  EXPECT_EQ(ReadFileBytes(expectedEngine), ReadFileBytes(KVR_FAKE_ENGINE));
  if (record.count("cmdline")) {  // Windows: the parameters exactly as built
    const std::string parameters = "\"/SOURCE=" + runner.ToTarget(launcher) + "\" \"/DATA=" + dataFile + "\"";
    EXPECT_TRUE(record.at("cmdline").ends_with(" " + parameters)) << record.at("cmdline");
  }
}

class LauncherEngineCoding : public LauncherRun, public ::testing::WithParamInterface<const char*> {};

// The launcher waits for the engine and exits with its exit code.
TEST_P(LauncherEngineCoding, StartsTheExtractedEngineWithBothSwitchesAndExitsWithItsCode) {
  const bool lh5 = std::string(GetParam()) == "Lh5";
  if (lh5 && !HaveLhaTools()) GTEST_SKIP() << "jlha and lhasa make the LH5 engine (Debian packages jlha-utils, lhasa)";
  const fs::path first = lh5 ? Lh5EngineArchive()
                             : StoredArchive("first.spis", {std::string(KVR_FAKE_ENGINE) + "=" + EngineEntry,
                                                            Readme().string() + "=Docs\\readme.txt"});
  const fs::path second = StoredArchive("second.spis", {Readme().string()});
  WriteFileBytes(WindowsEngine(), Bytes(100000, 0xEE));  // an older engine is replaced
  const fs::path launcher = Launcher({first, second});

  const TRunResult run = Run(launcher);

  EXPECT_EQ(run.ExitCode, std::stoi(EngineExitCode));
  ExpectEngineStarted(*FRunner, ReadRecord(Record()), launcher, FDir / "with space", first, WindowsEngine());
}

INSTANTIATE_TEST_SUITE_P(Engine, LauncherEngineCoding, ::testing::Values("Stored", "Lh5"),
                         [](const auto& param) { return std::string(param.param); });

// kvr pack with a key locks the rest of the first block and leaves the
// engine unlocked: the launcher, which reads it with no key, starts it.
TEST_F(LauncherRun, PackWithAKeyMakesALauncherThatStartsItsEngine) {
  const fs::path launcher = FDir / "with space" / "my setup.exe";
  const fs::path guide = FDir / "guide.txt";
  std::string text;
  for (int i = 0; i < 100; ++i) text += "Step " + std::to_string(i % 10) + ": press Next.\n";
  WriteFileBytes(guide, testing_support::BytesOf(text));
  Kvr({"pack", "--image", KVR_SETUP_IMAGE, "--engine", KVR_FAKE_ENGINE, "-o", launcher.string(), "--key", "0x1234",
       guide.string() + "=Docs\\guide.txt"});
  const auto test = [&](const std::string& key) {
    const std::string command =
        "'" + std::string(KVR_TOOL) + "' test " + key + " '" + launcher.string() + "' >/dev/null";
    return RunProcess({"sh", "-c", command}, FDir.Path(), {}, FDir / "test.err").ExitCode;
  };
  EXPECT_EQ(test("--key 0x1234"), 0);
  EXPECT_EQ(test(""), 1);  // the guide is locked

  const TRunResult run = Run(launcher);

  EXPECT_EQ(run.ExitCode, std::stoi(EngineExitCode)) << ErrorLine(run.Stderr);
  EXPECT_EQ(ReadRecord(Record()).count("argc"), 1u) << "the engine did not run";
  EXPECT_EQ(ReadFileBytes(WindowsEngine()), ReadFileBytes(KVR_FAKE_ENGINE));
}

// A launcher file without payload, as an image never built on, a download
// cut at the payload offset or a marker damaged in transit leave it: the
// beep, the report's line on standard error, exit code 1, nothing made.
struct TNoPayload {
  const char* Name;
  void (*Damage)(Bytes& File, std::size_t Offset);
};

void PrintTo(const TNoPayload& c, std::ostream* os) { *os << c.Name; }

class LauncherNoPayload : public LauncherRun, public ::testing::WithParamInterface<TNoPayload> {};

TEST_P(LauncherNoPayload, BeepsReportsAndExitsOne) {
  const fs::path first = StoredArchive("first.spis", {std::string(KVR_FAKE_ENGINE) + "=" + EngineEntry});
  const fs::path launcher = Launcher({first});
  Bytes file = ReadFileBytes(launcher);
  GetParam().Damage(file, static_cast<std::size_t>(PayloadOffset(launcher)));
  WriteFileBytes(launcher, file);

  const TRunResult run = Run(launcher);

  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_TRUE(FRunner->Beeped(run)) << run.Stderr.substr(0, 2000);
  EXPECT_FALSE(FRunner->Boxed(run));
  EXPECT_TRUE(std::regex_match(ErrorLine(run.Stderr),
                               std::regex("Application Error: Exception ENoPayload in module my setup\\.exe at "
                                          "[0-9A-F]{8}\\. The setup file " +
                                          EscapeRegex(FRunner->ToTarget(launcher)) + " holds no payload\\.")))
      << ErrorLine(run.Stderr);
  EXPECT_TRUE(NewTempFiles().empty());
  EXPECT_FALSE(fs::exists(WindowsEngine()));
  EXPECT_FALSE(fs::exists(Record()));
}

// Where the marker's offset is written in the file: behind its 8 characters.
std::size_t MarkerValue(const Bytes& File) {
  const std::string text(File.begin(), File.end());
  return text.find("KVR_SIZE") + 8;
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, LauncherNoPayload,
    ::testing::Values(TNoPayload{"BareImage", [](Bytes& f, std::size_t) { f = ReadFileBytes(KVR_SETUP_IMAGE); }},
                      TNoPayload{"CutAtThePayloadOffset", [](Bytes& f, std::size_t offset) { f.resize(offset); }},
                      TNoPayload{"MarkerOffsetBeyondTheFile",
                                 [](Bytes& f, std::size_t) { f[MarkerValue(f) + 3] = 0x40; }}),
    [](const auto& param) { return std::string(param.param.Name); });

// The launcher's own arguments follow the two switches, each reaching the
// engine as it was given: with spaces, with quotes and backslashes, in
// scripts of no one ANSI code page, empty. (Without arguments the engine gets
// the two switches alone: ExpectEngineStarted.)
TEST_F(LauncherRun, HandsItsArgumentsToTheEngineAsGiven) {
  const fs::path first = StoredArchive("first.spis", {std::string(KVR_FAKE_ENGINE) + "=" + EngineEntry});
  const fs::path launcher = Launcher({first});
  const std::vector<std::string> arguments{
      "/S", "/D=C:\\Program Files\\My App", R"(say "hi" to \"C:\\\")", "Grüße インストール", "", "C:\\end\\"};

  const TRunResult run = FRunner->Run(launcher, FDir / "with space", Record(), FDir / "run.err", arguments);

  EXPECT_EQ(run.ExitCode, std::stoi(EngineExitCode));
  const TRecord record = ReadRecord(Record());
  ASSERT_EQ(record.count("argc"), 1u) << "the engine did not run";
  EXPECT_EQ(record.at("argc"), std::to_string(3 + arguments.size()));
  EXPECT_EQ(record.at("arg1"), "/SOURCE=" + FRunner->ToTarget(launcher));
  EXPECT_TRUE(record.at("arg2").starts_with("/DATA=")) << record.at("arg2");
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(record.at("arg" + std::to_string(3 + i)), arguments[i]) << "argument " << i;
  }
}

TEST_F(LauncherRun, EngineGoesBesideTheStagedArchiveWhenWindowsDirRefusesIt) {
  fs::create_directory(WindowsEngine());  // a directory of that name cannot be replaced by a file
  const fs::path first = StoredArchive("first.spis", {std::string(KVR_FAKE_ENGINE) + "=" + EngineEntry});
  const fs::path launcher = Launcher({first});

  const TRunResult run = Run(launcher);

  EXPECT_EQ(run.ExitCode, std::stoi(EngineExitCode));
  ExpectEngineStarted(*FRunner, ReadRecord(Record()), launcher, FDir / "with space", first,
                      FRunner->TempDir() / "KavraInstall.exe");
}

// Launches of two launcher files, started together and alternating between
// the two, whose engines differ in appended bytes and run for seconds, so
// that each engine's file is in use while the next launch looks for a place:
// the Windows folder, beside the staged archive, then folders of their own.
// Each launch starts an intact engine of its own launcher file and exits
// with its engine's code.
TEST_F(LauncherRun, SimultaneousLaunchesEachStartTheirOwnIntactEngine) {
  const int launches = KVR_E2E_LAUNCHES;
  std::vector<fs::path> launchers;
  std::vector<std::uintmax_t> engineSizes;
  for (const std::size_t padding : {1000u, 5000u}) {
    const fs::path engine = FDir / ("engine " + std::to_string(padding));
    Bytes bytes = ReadFileBytes(KVR_FAKE_ENGINE);
    bytes.resize(bytes.size() + padding, 0x5A);
    WriteFileBytes(engine, bytes);
    engineSizes.push_back(bytes.size());
    const fs::path archive =
        StoredArchive("first " + std::to_string(padding) + ".spis", {engine.string() + "=" + EngineEntry});
    launchers.push_back(Launcher({archive}, FDir / "with space" / ("setup " + std::to_string(padding) + ".exe")));
  }
  auto record = [&](int i) { return FDir / ("record " + std::to_string(i) + ".txt"); };
  auto scratch = [&](int i) { return FDir / ("run " + std::to_string(i) + ".err"); };
  FRunner->Settings = {"KVR_FAKE_ENGINE_SLEEP_MS=3000"};

  std::vector<pid_t> pids;
  for (int i = 0; i < launches; ++i) {
    pids.push_back(
        FRunner->Start(launchers[static_cast<std::size_t>(i % 2)], FDir / "with space", record(i), scratch(i), {}));
  }
  for (int i = 0; i < launches; ++i) {
    const TRunResult run = FinishProcess(pids[static_cast<std::size_t>(i)], scratch(i));
    const std::size_t which = static_cast<std::size_t>(i % 2);
    EXPECT_EQ(run.ExitCode, std::stoi(EngineExitCode)) << "launch " << i << ": " << ErrorLine(run.Stderr);
    const TRecord engine = ReadRecord(record(i));
    ASSERT_EQ(engine.count("arg1"), 1u) << "launch " << i << " started no engine";
    EXPECT_EQ(engine.at("arg1"), "/SOURCE=" + FRunner->ToTarget(launchers[which])) << "launch " << i;
    EXPECT_EQ(engine.at("size"), std::to_string(engineSizes[which])) << "launch " << i << " started another engine";
  }
}

// Folders named in scripts that no one ANSI code page holds together, and a
// path longer than the classic limit of 260 characters (started from a short
// folder: Windows takes no working folder that long).
struct TFolder {
  const char* Name;
  std::string Folder;
  bool StartInside;
};

void PrintTo(const TFolder& c, std::ostream* os) { *os << c.Name; }

class LauncherFolder : public LauncherRun, public ::testing::WithParamInterface<TFolder> {};

TEST_P(LauncherFolder, RunsFromAFolderOfAnyName) {
  const fs::path folder = FDir / GetParam().Folder;
  fs::create_directories(folder);
  const fs::path cwd = GetParam().StartInside ? folder : FDir / "with space";
  const fs::path first = StoredArchive("first.spis", {std::string(KVR_FAKE_ENGINE) + "=" + EngineEntry});
  const fs::path launcher = Launcher({first}, folder / "セットアップ Установка.exe");

  const TRunResult run = FRunner->Run(launcher, cwd, Record(), FDir / "run.err");

  EXPECT_EQ(run.ExitCode, std::stoi(EngineExitCode));
  ExpectEngineStarted(*FRunner, ReadRecord(Record()), launcher, cwd, first, WindowsEngine());
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, LauncherFolder,
    ::testing::Values(TFolder{"Japanese", "インストール 用", true}, TFolder{"Cyrillic", "Установка программы", true},
                      TFolder{"LongPath", "long/" + std::string(120, 'a') + "/" + std::string(120, 'b'), false}),
    [](const auto& param) { return std::string(param.param.Name); });

// A launcher file made from a one-entry first archive, then damaged in place.
struct TLauncherBytes {
  Bytes Data;
  std::size_t Block;  // the first block's size field

  std::size_t Entry() const { return Block + 4 + sizeof(InstCompress::TArchiveHeader); }  // first entry header
  std::uint32_t Get32(std::size_t at) const {
    return static_cast<std::uint32_t>(Data[at]) | static_cast<std::uint32_t>(Data[at + 1]) << 8 |
           static_cast<std::uint32_t>(Data[at + 2]) << 16 | static_cast<std::uint32_t>(Data[at + 3]) << 24;
  }
  void Put32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) Data[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::size_t EntryData() const { return Entry() + sizeof(InstCompress::TEntryHeader) + Data[Entry()]; }
};

enum class TFirstArchive { StoredEngine, Lh5Engine, NoEngine, NotAProgram };

// Offsets in TEntryHeader.
constexpr std::size_t EntryMethod = 16;
constexpr std::size_t EntryChecksum = 17;
constexpr std::size_t EntryLockFlag = 21;

struct TDamage {
  const char* Name;
  TFirstArchive First;
  void (*Damage)(TLauncherBytes&);
  const char* Class;
  // A regular expression; {launcher} stands for the launcher's path.
  const char* Message;
};

// What a failure of the extraction adds to its message: the launcher file
// and the entry that could not be had from it.
#define KVR_NOT_EXTRACTED R"( \{launcher\}: the installer engine Installer\\KavraInstall\.exe cannot be extracted\.)"
// What a file that ends before its first block does says.
#define KVR_INCOMPLETE \
  R"(Stream read error\. \{launcher\} ends at [0-9,]+ bytes; block 1 needs [0-9,]+: the file is incomplete\.)"

const TDamage Damages[] = {
    {"BadChecksum", TFirstArchive::Lh5Engine,
     [](TLauncherBytes& f) { f.Put32(f.Entry() + EntryChecksum, f.Get32(f.Entry() + EntryChecksum) + 1); },
     "EBadChecksum", R"(Bad checksum during expansion -- data may be invalid\.)" KVR_NOT_EXTRACTED},
    {"FlippedCodedBits", TFirstArchive::Lh5Engine, [](TLauncherBytes& f) { f.Data[f.EntryData() + 2] ^= 0xFF; },
     "ELZHBadDecodeTable", R"(Bad decode table in archive!\.)" KVR_NOT_EXTRACTED},
    // The reader skips the entry's data, so its checksum cannot match.
    {"UnknownMethod", TFirstArchive::Lh5Engine, [](TLauncherBytes& f) { f.Data[f.Entry() + EntryMethod] = 9; },
     "EBadChecksum", R"(Bad checksum during expansion -- data may be invalid\.)" KVR_NOT_EXTRACTED},
    {"LockedWithoutKey", TFirstArchive::Lh5Engine, [](TLauncherBytes& f) { f.Put32(f.Entry() + EntryLockFlag, 1); },
     "EInvalidKey", R"(File locked -- valid key required\.)" KVR_NOT_EXTRACTED},
    {"NoEngineEntry", TFirstArchive::NoEngine, [](TLauncherBytes&) {}, "ENoInstallerEngine",
     R"(The setup file \{launcher\} holds no installer engine\.)"},
    {"StoredEngineCutShort", TFirstArchive::StoredEngine,
     [](TLauncherBytes& f) {
       f.Data.resize(f.EntryData() + 1000);
       f.Put32(f.Block, static_cast<std::uint32_t>(f.Data.size() - f.Block - 4));
     },
     "EReadError", R"(Stream read error\.)" KVR_NOT_EXTRACTED},
    {"SizeFieldBeyondFile", TFirstArchive::StoredEngine, [](TLauncherBytes& f) { f.Data.resize(f.Block + 4 + 100); },
     "EReadError", KVR_INCOMPLETE},
    {"SizeFieldCutShort", TFirstArchive::StoredEngine, [](TLauncherBytes& f) { f.Data.resize(f.Block + 2); },
     "EReadError", KVR_INCOMPLETE},
    {"SizeFieldOf2GiB", TFirstArchive::StoredEngine, [](TLauncherBytes& f) { f.Put32(f.Block, 0x80000000u); },
     "EReadError", R"(Payload block size out of range\. \{launcher\}: block 1 declares 2,147,483,648 bytes\.)"},
    // The whole launcher file is staged, which is no archive.
    {"SizeFieldOfZero", TFirstArchive::StoredEngine, [](TLauncherBytes& f) { f.Put32(f.Block, 0); }, "EInvalidHeader",
     R"(Can't recognize compressed file header\.)" KVR_NOT_EXTRACTED},
    {"EngineNotAProgram", TFirstArchive::NotAProgram, [](TLauncherBytes&) {}, "EExecuteError",
     R"(Cannot start .*KavraInstall\.exe: .+)"},
};

void PrintTo(const TDamage& c, std::ostream* os) { *os << c.Name; }

class LauncherDamaged : public LauncherRun, public ::testing::WithParamInterface<TDamage> {};

// Nothing is started, the error report names the failure, and nothing the
// run made is left behind.
TEST_P(LauncherDamaged, EndsWithTheErrorReportExitOneAndNoFilesLeft) {
  const TDamage& c = GetParam();
  if (c.First == TFirstArchive::Lh5Engine && !HaveLhaTools()) GTEST_SKIP() << "jlha and lhasa make the LH5 engine";
  fs::path first;
  switch (c.First) {
    case TFirstArchive::StoredEngine:
      first = StoredArchive("first.spis", {std::string(KVR_FAKE_ENGINE) + "=" + EngineEntry});
      break;
    case TFirstArchive::Lh5Engine: first = Lh5EngineArchive(); break;
    case TFirstArchive::NoEngine: first = StoredArchive("first.spis", {Readme().string() + "=Docs\\readme.txt"}); break;
    case TFirstArchive::NotAProgram:
      first = StoredArchive("first.spis", {Readme().string() + "=" + EngineEntry});
      break;
  }
  const fs::path launcher = Launcher({first}, {}, true);
  TLauncherBytes file{ReadFileBytes(launcher), static_cast<std::size_t>(PayloadOffset(launcher))};
  c.Damage(file);
  WriteFileBytes(launcher, file.Data);
  const std::set<fs::path> windowsBefore = FilesIn(FRunner->WindowsDir());

  const TRunResult run = Run(launcher);

  EXPECT_EQ(run.ExitCode, 1);
  const std::string message =
      std::regex_replace(c.Message, std::regex(R"(\\\{launcher\\\})"), EscapeRegex(FRunner->ToTarget(launcher)));
  const std::string head = "Exception " + std::string(c.Class) + " in module my setup\\.exe at [0-9A-F]{8}\\.";
  // Standard error, redirected to a file here, has the report as one line,
  // and no box waits for a click.
  EXPECT_TRUE(std::regex_match(ErrorLine(run.Stderr), std::regex("Application Error: " + head + " " + message)))
      << ErrorLine(run.Stderr);
  EXPECT_FALSE(FRunner->Boxed(run));
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_TRUE(NewTempFiles().empty());
  EXPECT_EQ(FilesIn(FRunner->WindowsDir()), windowsBefore);
}

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherDamaged, ::testing::ValuesIn(Damages),
                         [](const auto& param) { return std::string(param.param.Name); });

// A temporary-files folder of its own for one test, mounted as a small
// file system where the test asks for a full disk (root only: skipped
// otherwise). Unmounted and removed at the end.
class TTempFolder {
 public:
  TTempFolder(const fs::path& Path, bool Full) : FPath(Path) {
    fs::create_directories(FPath);
    if (Full && RunProcess({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", FPath.string()}, "/", {},
                           FPath.parent_path() / "mount.err")
                        .ExitCode == 0) {
      FMounted = true;
    }
  }
  ~TTempFolder() {
    if (FMounted) RunProcess({"umount", FPath.string()}, "/", {}, FPath.parent_path() / "umount.err");
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  bool Mounted() const { return FMounted; }

 private:
  fs::path FPath;
  bool FMounted = false;
};

// Failures of the system's calls name the file and give the system's reason
// after the message the report has always had. Wine has texts of its own for
// some errors.
struct TCause {
  const char* Name;
  const char* TempFolder;  // below the test's folder
  bool FullDisk;
  const char* Class;
  const char* Message;  // {temp} stands for the temporary-files folder
  const char* PosixReason;
  const char* WindowsReason;
};

void PrintTo(const TCause& c, std::ostream* os) { *os << c.Name; }

class LauncherFailureCause : public LauncherRun, public ::testing::WithParamInterface<TCause> {};

TEST_P(LauncherFailureCause, NamesTheFileAndTheSystemsReason) {
  const TCause& c = GetParam();
  const fs::path temp = FDir / c.TempFolder;
  const TTempFolder folder(temp, c.FullDisk);
  if (c.FullDisk && !folder.Mounted()) GTEST_SKIP() << "a full disk is a small file system mounted here, by root";
  if (!c.FullDisk) fs::remove(temp);
  FRunner->TempOverride = temp;
  // An engine larger than the small file system.
  const fs::path engine = FDir / "engine";
  Bytes bytes = ReadFileBytes(KVR_FAKE_ENGINE);
  bytes.resize(bytes.size() + 100000, 0x5A);
  WriteFileBytes(engine, bytes);
  const fs::path launcher = Launcher({StoredArchive("first.spis", {engine.string() + "=" + EngineEntry})});

  const TRunResult run = Run(launcher);

  EXPECT_EQ(run.ExitCode, 1);
  std::string folderName = FRunner->ToTarget(temp);
  folderName += KVR_E2E_WINE ? "\\" : "/";
  const std::string message = std::regex_replace(c.Message, std::regex(R"(\\\{temp\\\})"), EscapeRegex(folderName));
  const std::string reason = KVR_E2E_WINE ? c.WindowsReason : c.PosixReason;
  EXPECT_TRUE(std::regex_match(ErrorLine(run.Stderr),
                               std::regex("Application Error: Exception " + std::string(c.Class) +
                                          " in module my setup\\.exe at [0-9A-F]{8}\\. " + message + reason + "\\.")))
      << ErrorLine(run.Stderr);
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_TRUE(!fs::exists(temp) || FilesIn(temp).empty());
}

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherFailureCause,
                         ::testing::Values(TCause{"TempFolderMissing", "no such folder", false, "EFCreateError",
                                                  R"(Cannot create file \{temp\}KVR\w+\.tmp\. )",
                                                  "No such file or directory", "Path not found"},
                                           TCause{"DiskFull", "small disk", true, "EWriteError",
                                                  R"(Stream write error\. \{temp\}KVR\w+\.tmp: )",
                                                  "No space left on device", "Disk full"}),
                         [](const auto& param) { return std::string(param.param.Name); });

// A temporary-files folder of 328 characters holds the staged archive; when
// the Windows folder refuses the engine, the engine goes beside the archive
// too and is started from there by its short path. (Not under wine, whose
// process start fails, even for a short path, while TEMP is that long.)
TEST_F(LauncherRun, RunsWithATemporaryFolderBeyondTheClassicPathLimit) {
  fs::path temp = FDir / "temp";
  while (FRunner->ToTarget(temp).size() < 328)
    temp /= std::string(std::min<std::size_t>(100, 328 - FRunner->ToTarget(temp).size()), 't');
  fs::create_directories(temp);
  FRunner->TempOverride = temp;
  const fs::path first = StoredArchive("first.spis", {std::string(KVR_FAKE_ENGINE) + "=" + EngineEntry});
  const fs::path launcher = Launcher({first});
  for (const bool windowsFolderRefuses : {false, !KVR_E2E_WINE}) {
    if (windowsFolderRefuses) {
      fs::remove(WindowsEngine());
      fs::create_directory(WindowsEngine());
    }
    fs::remove(Record());

    const TRunResult run = Run(launcher);

    EXPECT_EQ(run.ExitCode, std::stoi(EngineExitCode)) << ErrorLine(run.Stderr);
    const TRecord record = ReadRecord(Record());
    ASSERT_EQ(record.count("arg2"), 1u) << "the engine did not run";
    ASSERT_TRUE(record.at("arg2").starts_with("/DATA=")) << record.at("arg2");
    const fs::path data = FRunner->ToHost(record.at("arg2").substr(6));
    EXPECT_EQ(data.parent_path(), temp);
    EXPECT_EQ(ReadFileBytes(data), ReadFileBytes(first));
    const fs::path engine = windowsFolderRefuses ? temp / "KavraInstall.exe" : WindowsEngine();
    EXPECT_EQ(ReadFileBytes(engine), ReadFileBytes(KVR_FAKE_ENGINE));
  }
}

// The box is for a person at a visible desktop who reads no standard error.
// Under wine64, with standard error on a terminal (a console to the
// launcher) the box is shown; with it redirected to a file on a desktop that
// wine shows (Xvfb), the launcher ends at once with the line and no box,
// where it used to wait for a click.
class LauncherReportOutlets : public LauncherRun {
 protected:
  void SetUp() override {
    LauncherRun::SetUp();
    if (IsSkipped()) return;
    if (!KVR_E2E_WINE || !std::vector<std::string>{KVR_WINE_LOADER}.front().ends_with("wine64")) {
      GTEST_SKIP() << "the box is shown by Windows, here wine64";
    }
  }

  fs::path DamagedLauncher() {
    return Launcher({StoredArchive("first.spis", {Readme().string() + "=Docs\\readme.txt"})}, {}, true);
  }

  // The launcher run by a shell command line: wine's debug output and the
  // launcher's standard error both go where the command line sends them.
  TRunResult Shell(const std::string& command) {
    return RunProcess(
        {"sh", "-c", command}, FDir / "with space",
        {std::string("WINEPREFIX=") + KVR_WINEPREFIX, "WINEDEBUG=-all,+relay", "DISPLAY", "WAYLAND_DISPLAY"},
        FDir / "shell.err");
  }
};

TEST_F(LauncherReportOutlets, BoxForAConsoleNoBoxForARedirectedStandardErrorOnADesktop) {
  const std::string launcher = DamagedLauncher().string();
  const std::string wine = "'" + std::vector<std::string>{KVR_WINE_LOADER}.front() + "' '" + launcher + "'";

  // script gives the launcher a terminal and keeps what it shows.
  const fs::path typescript = FDir / "typescript";
  const TRunResult console = Shell("script -qec \"" + wine + "\" '" + typescript.string() + "' >/dev/null");
  EXPECT_EQ(console.ExitCode, 1);
  const std::string shown = ReadText(typescript);
  EXPECT_NE(shown.find("Call user32.MessageBoxW("), std::string::npos) << shown.substr(0, 2000);
  EXPECT_NE(shown.find("Application Error: Exception ENoInstallerEngine"), std::string::npos);

  if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "a desktop that wine shows needs xvfb-run (Debian's xvfb)";
  // Under Xvfb a box would wait for a click until the time-out ends it.
  const fs::path err = FDir / "desktop.err";
  const TRunResult desktop = Shell("timeout 120 xvfb-run -a " + wine + " 2>'" + err.string() + "'");
  EXPECT_EQ(desktop.ExitCode, 1) << "124 means it waited";
  const std::string line = ReadText(err);
  EXPECT_EQ(line.find("Call user32.MessageBoxW("), std::string::npos);
  EXPECT_NE(ErrorLine(line).find("Exception ENoInstallerEngine"), std::string::npos) << line.substr(0, 2000);
}

// Signing after the build step: osslsigncode appends an Authenticode
// signature behind the last payload block, under a code-signing certificate
// of a throwaway authority that openssl makes here. The signature covers the
// payload, and the signed file still finds and starts its engine. The
// signature is a Windows program's, so this runs under wine only.
class LauncherSigning : public LauncherRun {
 protected:
  void SetUp() override {
    LauncherRun::SetUp();
    if (IsSkipped()) return;
    if (!KVR_E2E_WINE) GTEST_SKIP() << "Authenticode signs Windows programs";
    if (!fs::exists("/usr/bin/osslsigncode") || !fs::exists("/usr/bin/openssl")) {
      GTEST_SKIP() << "signing needs osslsigncode and openssl (Debian packages of those names)";
    }
  }

  TRunResult Tool(const std::vector<std::string>& argv) { return RunProcess(argv, FDir.Path(), {}, FDir / "tool.err"); }

  void MakeCertificates() {
    const std::string days = "2";
    ASSERT_EQ(Tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                    "-days", days, "-subj", "/CN=Kavra Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
                  .ExitCode,
              0);
    ASSERT_EQ(Tool({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr",
                    "-subj", "/CN=Kavra Test Publisher"})
                  .ExitCode,
              0);
    WriteFileBytes(FDir / "signer.ext", testing_support::BytesOf("basicConstraints=CA:FALSE\n"
                                                                 "keyUsage=critical,digitalSignature\n"
                                                                 "extendedKeyUsage=codeSigning\n"));
    ASSERT_EQ(Tool({"openssl", "x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "signer.pem", "-days", days, "-extfile", "signer.ext"})
                  .ExitCode,
              0);
  }

  TRunResult Verify(const fs::path& file) {
    return Tool({"osslsigncode", "verify", "-CAfile", (FDir / "ca.pem").string(), "-in", file.string()});
  }
};

TEST_F(LauncherSigning, SignedLauncherFileVerifiesAndStartsItsEngine) {
  const fs::path first = StoredArchive("first.spis", {std::string(KVR_FAKE_ENGINE) + "=" + EngineEntry});
  const fs::path launcher = Launcher({first});
  MakeCertificates();
  const fs::path built = FDir / "built.exe";
  fs::rename(launcher, built);
  const TRunResult sign = Tool({"osslsigncode", "sign", "-certs", "signer.pem", "-key", "signer.key", "-n",
                                "Kavra Setup", "-in", built.string(), "-out", launcher.string()});
  ASSERT_EQ(sign.ExitCode, 0) << sign.Stderr;
  ASSERT_GT(fs::file_size(launcher), fs::file_size(built));

  const TRunResult verify = Verify(launcher);
  EXPECT_EQ(verify.ExitCode, 0) << verify.Stderr;
  const TRunResult run = Run(launcher);

  EXPECT_EQ(run.ExitCode, std::stoi(EngineExitCode));
  ExpectEngineStarted(*FRunner, ReadRecord(Record()), launcher, FDir / "with space", first, WindowsEngine());
  // A byte of the payload changed after signing fails the check: the
  // launcher checks the whole file before it stages anything, and starts
  // nothing.
  testing_support::Bytes tampered = ReadFileBytes(launcher);
  tampered[static_cast<std::size_t>(PayloadOffset(launcher)) + 8] ^= 1;
  const fs::path tamperedFile = FDir / "with space" / "my setup.exe";
  fs::remove(Record());
  fs::remove(WindowsEngine());
  WriteFileBytes(tamperedFile, tampered);
  EXPECT_NE(Verify(tamperedFile).ExitCode, 0);
  const std::set<fs::path> tempBefore = FilesIn(FRunner->TempDir());

  const TRunResult damaged = Run(tamperedFile);

  EXPECT_EQ(damaged.ExitCode, 1);
  EXPECT_TRUE(std::regex_match(
      ErrorLine(damaged.Stderr),
      std::regex("Application Error: Exception ESignatureMismatch in module my setup\\.exe at [0-9A-F]{8}\\. The setup "
                 "file " +
                 EscapeRegex(FRunner->ToTarget(tamperedFile)) +
                 " does not match its signature: it was damaged or changed after signing\\. .+\\.")))
      << ErrorLine(damaged.Stderr);
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_FALSE(fs::exists(WindowsEngine()));
  EXPECT_EQ(FilesIn(FRunner->TempDir()), tempBefore);
}

}  // namespace
