// scripts/run and scripts/build with stand-ins for cmake and dpkg-query: what they build and run.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/cli/harness.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

class Scripts : public testing::Test {
 protected:
  Scripts() {
    fs::create_directories(fake_bin_);
    // Every package counts as installed, so setup installs nothing.
    write_program("dpkg-query", "printf 'install ok installed'\n");
    // Logs its arguments; a build leaves a client that names its arguments.
    write_program("cmake",
                  "printf '%s\\n' \"$*\" >> '" + log_.string() + "'\n"
                  "if [ \"$1\" = --build ]; then\n"
                  "  mkdir -p \"$2/bin\"\n"
                  "  printf '#!/bin/sh\\necho orvane \"$*\"\\n' > \"$2/bin/orvane\"\n"
                  "  chmod +x \"$2/bin/orvane\"\n"
                  "fi\n");
  }
  CliRun run(const std::string& script, const std::vector<std::string>& args) {
    return run_program(root_ / "scripts" / script, args,
                       {"PATH=" + fake_bin_.string() + ":/usr/bin:/bin", "ORVANE_BUILD_DIR=" + build_.string(),
                        "OMP_NUM_THREADS=3"},
                       {},
                       // setup asks dpkg-query once per package: a loaded machine takes its time.
                       std::chrono::seconds(120));
  }
  // The cmake call that builds, as logged.
  std::string build_call() const {
    const std::string log = read_file(log_);
    const auto at = log.find("--build");
    return at == std::string::npos ? log : log.substr(at, log.find('\n', at) - at);
  }

  TempDir dir_;
  const fs::path root_ = fs::path(ORVANE_CLI_TEST_DIR).parent_path().parent_path();
  const fs::path fake_bin_ = dir_.path() / "fake-bin";
  const fs::path log_ = dir_.path() / "cmake.log";
  const fs::path build_ = dir_.path() / "build";

 private:
  void write_program(const std::string& name, const std::string& body) {
    std::ofstream(fake_bin_ / name) << "#!/bin/sh\n" << body;
    fs::permissions(fake_bin_ / name, fs::perms::owner_all);
  }
};

TEST_F(Scripts, RunBuildsOnlyTheClientAndTheEngineThenRunsTheClient) {
  auto r = run("run", {"list", "two words"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "orvane list two words\n");
  EXPECT_EQ(build_call(), "--build " + build_.string() + " -j 3 --target orvane orvaned");
}

TEST_F(Scripts, BuildWithoutTargetsBuildsEverything) {
  auto r = run("build", {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(build_call(), "--build " + build_.string() + " -j 3");
}

// The README's lines that install the bash completion, run as written in a fresh home.
TEST(Readme, CompletionInstallLinesWorkInAFreshHome) {
  TempDir home;
  const std::string readme = read_file(fs::path(ORVANE_CLI_TEST_DIR).parent_path().parent_path() / "README.md");
  std::string lines;
  for (std::size_t at = 0; at < readme.size();) {
    const auto end = std::min(readme.find('\n', at), readme.size());
    const std::string line = readme.substr(at, end - at);
    if (line.find("bash-completion/completions") != std::string::npos) lines += line + "\n";
    at = end + 1;
  }
  ASSERT_NE(lines.find("orvane completions bash"), std::string::npos) << lines;
  auto r = run_program("/bin/bash", {"-euc", lines},
                       {"HOME=" + home.path().string(), "PATH=" + orvane_binary().parent_path().string() + ":/usr/bin:/bin"});
  EXPECT_EQ(r.code, 0) << lines << r.err;
  EXPECT_NE(read_file(home.path() / ".local/share/bash-completion/completions/orvane").find("complete -F _orvane"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::test
