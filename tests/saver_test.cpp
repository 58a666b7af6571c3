// The saves that wait to be put in place together (the folder command's): nothing under a
// result's name changes before finish_saves, a save whose final step fails is the only one lost,
// and a signal that ends the process removes every temporary file from the right folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "tool/interruption.h"
#include "tool/saver.h"

namespace {

// Saves run in the scratch folder, as the folder command's jobs run in the output folder.
class PendingSavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(previous_, 0);
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(previous_), 0);
    close(previous_);
  }
  ScratchFolder folder_;
  int previous_ = -1;
};

// The entries of the folder that are temporary files (the saver's
// ".<name>.bilevelize-<process id>-XXXXXX").
std::vector<std::string> temporary_files(const ScratchFolder& folder) {
  std::vector<std::string> temporary;
  for (const std::string& entry : folder.entries())
    if (entry[0] == '.') temporary.push_back(entry);
  return temporary;
}

TEST_F(PendingSavesTest, ResultsAreUnderTheirNamesOnlyOnceFinished) {
  write_file(folder_.file("kept.tif"), "earlier result");
  PendingSaves pending;
  ASSERT_TRUE(save_bytes_safely("new result", "kept.tif", &pending));
  ASSERT_TRUE(save_bytes_safely("first result", "fresh.tif", &pending));
  // Written in full, but beside the names: a crash now leaves the earlier result.
  EXPECT_EQ(read_file(folder_.file("kept.tif")), "earlier result");
  EXPECT_FALSE(file_exists(folder_.file("fresh.tif")));
  ASSERT_EQ(pending.saves.size(), 2u);
  EXPECT_EQ(read_file(folder_.file(pending.saves[1].temporary_name)), "first result");
  EXPECT_EQ(temporary_files(folder_).size(), 2u);

  EXPECT_EQ(finish_saves(pending), (std::vector<bool>{true, true}));
  EXPECT_EQ(read_file(folder_.file("kept.tif")), "new result");
  EXPECT_EQ(read_file(folder_.file("fresh.tif")), "first result");
  EXPECT_TRUE(temporary_files(folder_).empty());
  EXPECT_TRUE(pending.saves.empty());
  EXPECT_LT(pending.folder_fd, 0);
}

// A final step that fails for one save: that save alone is lost, its earlier file untouched and
// its temporary file removed.
TEST_F(PendingSavesTest, AFinalStepThatFailsLosesOnlyThatSave) {
  struct Fault {
    const char* what;
    void (*inject)(const ScratchFolder& folder, const PendingSave& save);
  };
  const Fault faults[] = {
      {"its temporary file cannot be synced (gone)",
       [](const ScratchFolder& folder, const PendingSave& save) {
         ASSERT_EQ(unlink(folder.file(save.temporary_name).c_str()), 0);
       }},
      {"it cannot be renamed (a folder took its name)",
       [](const ScratchFolder& folder, const PendingSave& save) {
         ASSERT_EQ(unlink(folder.file(save.file_name).c_str()), 0);
         ASSERT_EQ(mkdir(folder.file(save.file_name).c_str(), 0777), 0);
       }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    write_file(folder_.file("lost.tif"), "earlier result");
    PendingSaves pending;
    ASSERT_TRUE(save_bytes_safely("lost result", "lost.tif", &pending));
    ASSERT_TRUE(save_bytes_safely("good result", "good.tif", &pending));
    fault.inject(folder_, pending.saves[0]);
    EXPECT_EQ(finish_saves(pending), (std::vector<bool>{false, true}));
    EXPECT_EQ(read_file(folder_.file("good.tif")), "good result");
    struct stat status;
    ASSERT_EQ(stat(folder_.file("lost.tif").c_str(), &status), 0);
    if (S_ISREG(status.st_mode)) {
      EXPECT_EQ(read_file(folder_.file("lost.tif")), "earlier result");
    } else {
      ASSERT_EQ(rmdir(folder_.file("lost.tif").c_str()), 0);
    }
    EXPECT_TRUE(temporary_files(folder_).empty());
  }
}

TEST_F(PendingSavesTest, DiscardedSavesLeaveNothing) {
  PendingSaves pending;
  ASSERT_TRUE(save_bytes_safely("result", "dropped.tif", &pending));
  discard_saves(pending);
  EXPECT_TRUE(folder_.entries().empty());
  EXPECT_TRUE(pending.saves.empty());
}

// Ended by a signal while its saves wait, and while another folder is current, the process
// removes every temporary file, however many (more names than the handler's first block holds),
// and leaves the earlier results as they were.
TEST_F(PendingSavesTest, ATerminationSignalRemovesEveryWaitingTemporaryFile) {
  constexpr int kSaves = 40;
  const std::string long_part(200, 'n');
  write_file(folder_.file("0" + long_part + ".tif"), "earlier result");
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      clean_up_on_termination_signals();
      PendingSaves pending;
      for (int save = 0; save < kSaves; ++save) {
        if (!save_bytes_safely("new result", (std::to_string(save) + long_part + ".tif").c_str(),
                               &pending)) {
          _exit(1);
        }
      }
      if (temporary_files(folder_).size() != kSaves || chdir("/") != 0) _exit(1);
      raise(signal_number);
      _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(folder_.entries(), std::vector<std::string>{"0" + long_part + ".tif"});
    EXPECT_EQ(read_file(folder_.file("0" + long_part + ".tif")), "earlier result");
  }
}

// The saver's temporary files are told apart by name: each name it makes, and only that form.
TEST_F(PendingSavesTest, OnlyTheSaversOwnNamesAreTakenForTemporaryFiles) {
  PendingSaves pending;
  const std::string longest(251, 'n');
  for (const std::string& name : {std::string("page.png.tif"), longest + ".tif", std::string("-")}) {
    ASSERT_TRUE(save_bytes_safely("result", name.c_str(), &pending));
    EXPECT_TRUE(is_temporary_name(pending.saves.back().temporary_name.c_str())) << name;
  }
  discard_saves(pending);
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".page.png.tif.bilevelize-4242-aB3dE9", true},
      {"page.png.tif.bilevelize-4242-aB3dE9", false},   // not hidden: an image's own name
      {".page.png.tif.bilevelize--aB3dE9", false},      // no process
      {".page.png.tif.bilevelize-42x2-aB3dE9", false},  // not a number
      {".page.png.tif.bilevelize-4242-aB3dE", false},   // five letters
      {".page.png.tif.bilevelize-4242-aB3d.9", false},  // a letter that mkstemp never uses
      {".page.png.tif.4242-aB3dE9", false},             // not the saver's mark
      {".page.png.tif.aB3dE9", false},                  // an older form, made by something else
      {".bilevelize-4242-aB3dE9", false},               // no name before the mark
  };
  for (const auto& test : cases) EXPECT_EQ(is_temporary_name(test.name), test.temporary) << test.name;
}

}  // namespace
