// The command's side of a run across hosts: batches of images sent to the hosts in sessions that
// GNU parallel starts, each fed and read through pipes of its own, every answer read within its
// bounds and checked as it comes before it counts, and the processes of the run ended with it.
#ifndef BILEVELIZE_TOOL_HOST_ROUND_H
#define BILEVELIZE_TOOL_HOST_ROUND_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tool/answer_check.h"
#include "tool/folder_images.h"
#include "tool/folder_placing.h"
#include "tool/folder_progress.h"
#include "tool/host_wire.h"
#include "tool/saver.h"

// The ssh command, as GNU parallel runs it: $PARALLEL_SSH split at blanks when set, else ssh;
// then options that never ask a question and give a host that stops answering a deadline, then
// `more` (HostLinks' options, say).
std::vector<std::string> ssh_command(const std::vector<std::string>& more = {});

// The images of a run sent to hosts, and what came back for each.
class HostRun {
 public:
  // `shapes` holds each image's shape (read_image_shape), by index; both are borrowed. Each host
  // runs `jobs` images at once (an odd count above 1 rounded up, as its two sessions at a time
  // share them), at most as many as it has processors, which it runs when `jobs` is 0. Each
  // session's ssh takes `ssh_options` too (HostLinks::session_options). The folders of the
  // sessions' pipes go in the private folder `within` where it is not empty (HostLinks::folder).
  HostRun(FolderRun& run, const std::vector<ImageShape>& shapes, unsigned jobs,
          std::vector<std::string> ssh_options = {}, std::string within = {});
  // Ends GNU parallel where it still waits for its jobs (end_waiting_sessions).
  ~HostRun();
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  // Starts GNU parallel for sessions on `hosts` with no job yet, so that its start overlaps the
  // hosts' check: the next send to the same hosts gives it its jobs, and no session starts
  // before then. Nothing is started where it cannot be; send then starts its own.
  void start_sessions(const std::vector<std::string>& hosts);
  // Ends GNU parallel started by start_sessions and not given its jobs, with none started (its
  // list of jobs ends empty), and removes what it was to use.
  void end_waiting_sessions();

  // Sends the images `indices` to `hosts` through GNU parallel, in batches each with a token
  // of its own, and takes from the answers that come back those that pass every check: a
  // result is saved (left in a temporary file until finish), a refusal's line printed and
  // counted, a result refused by the checks printed and counted with a line that names the
  // host and what was wrong. Returns the images without such an answer: unanswered, or that a
  // host could not take.
  std::vector<std::size_t> send(const std::vector<std::string>& hosts,
                                const std::vector<std::size_t>& indices);

  // The hosts of `hosts` that answered in the batches sent so far and sent nothing refused,
  // malformed or not taken.
  std::vector<std::string> hosts_still_answering(const std::vector<std::string>& hosts) const;

  // Whether a host said that it could not take the image `index` (and no host answered it).
  bool could_not_take(std::size_t index) const;

  // Counts the image `index` as failed, with its line for no answer: "Not thresholded: no host
  // sent its result back.", with the host and what its session did where known.
  void fail_unanswered(std::size_t index);

  // What a session's relay makes of one answer, for the command to take: 'A' an answer read
  // whole (`problem` empty when it passes every check of its kind), 'P' a batch whose session
  // sent something that is no answer (`problem` says what), 'L' an answer longer than a result
  // of its image can be.
  struct Verdict {
    char type = 'P';
    std::size_t batch = 0, index = 0;
    char kind = 'F';
    std::string line, problem, result;
  };

  // Puts the results saved in place, each in its folder, and prints their lines (a "Could not
  // save" line for each that fails), and a line on standard error for each host that could not
  // take images (none after a stop, which leaves them undone). Called after a stop too.
  void finish();

 private:
  enum class Outcome { kNone, kSaved, kRefused, kRejected, kNotTaken };
  struct ImageState {
    Outcome outcome = Outcome::kNone;
    std::string said;              // what the host said, or what was wrong with its answer
    std::size_t batch = SIZE_MAX;  // the last batch that held it
  };
  struct Batch {
    std::string token;
    std::vector<std::size_t> images;  // sorted
    std::string host;                 // from parallel's log of jobs, once it has ended
    int status = -1;                  // its session's exit status, -1 when unknown
    std::string problem;              // what was wrong with the answers it sent, when any
  };

  // GNU parallel started for a round on `hosts`, reading its jobs' numbers from `jobs_fd`; the
  // folder of the round's pipes (make_session_folder) and the log of its jobs beside it.
  struct Sessions {
    std::vector<std::string> hosts;
    pid_t parallel = -1;
    int output_fd = -1, jobs_fd = -1, job_log = -1, pipes_fd = -1;
    std::string pipes;
  };

  // Ends the GNU parallel of `sessions` that was never given a job (its list of jobs is ended
  // empty, so that it starts none), closes its descriptors and removes the folder of its pipes,
  // with those of `jobs` jobs.
  static void end_unfed(Sessions& sessions, std::size_t jobs);
  // Writes the records of the batch `batch` on `fd`.
  void feed_batch(std::size_t batch, int fd) const;
  // Feeds the batches from `first_batch` to before `end_batch`, `at_once` at a time, each by a
  // writer process of its own through the named pipe of its job's number (from 1) in the folder
  // open as `folder_fd`, and reads each job's answers from its pipe "<number>-answers" there by
  // a relay process, which sends its verdicts on `verdicts_fd` (relay_answers); each try of a
  // job is fed and read so. A job's two processes end once GNU parallel's log of jobs,
  // `job_log_fd`, shows it ended for good, or once `wrap_up_fd` shows its end (GNU parallel has
  // ended). Returns once every writer and relay has ended.
  void feed(std::size_t first_batch, std::size_t end_batch, int folder_fd, std::size_t at_once,
            int wrap_up_fd, int job_log_fd, int verdicts_fd) const;
  // Reads the answers of the batch `batch` from `answers_fd` and sends a verdict on each on
  // `verdicts_fd`, one at a time whoever sends (under a lock on "lock" in `folder_fd`).
  void relay_answers(std::size_t batch, int answers_fd, int folder_fd, int verdicts_fd) const;
  // Reads one answer that follows its "#" from `answers` and judges it, as an answer of the
  // batch `own_batch`, into `verdict`. False when it is none of that batch's (it is then passed
  // over).
  bool judge_answer(class WireReader& answers, std::size_t own_batch, Verdict& verdict) const;
  // Takes each verdict from `verdicts_fd` until every relay has ended; `parallel_ended` is called
  // once GNU parallel's output, `parallel_fd`, ends (with false), or else after the verdicts
  // have ended (with true: the feeder has ended first).
  void read_verdicts(int verdicts_fd, int parallel_fd,
                     const std::function<void(bool feeder_gone)>& parallel_ended);
  // Takes one verdict: what it says of its batch or its image counts as take says.
  void apply(const Verdict& verdict);
  // Takes the answer `kind`, `line` and `result` from batch `batch` for image `index`, which a
  // relay judged (`problem`: what was wrong with it, empty when nothing): an image counts once.
  void take(std::size_t batch, std::size_t index, char kind, const std::string& line,
            const std::string& result, const std::string& problem);
  void read_job_log(const std::string& path, std::size_t first_batch);
  std::size_t batch_of(const std::string& token) const;
  // Prints an image's line, the progress line taken off the terminal first.
  void print_image_line(const std::string& line);
  // One more image settled (its line printed, or its result waiting): the progress line redrawn.
  void settle();

  FolderRun& run_;
  const std::vector<ImageShape>& shapes_;
  unsigned jobs_;
  std::vector<std::string> ssh_options_;
  std::string within_;
  std::string run_token_;
  std::vector<ImageState> states_;
  std::vector<Batch> batches_;
  // The results saved and not yet in place, by the folder they go in (subfolder_of).
  std::map<std::string, ResultGroup> groups_;
  Progress progress_;
  std::map<std::string, std::size_t> not_taken_by_host_;
  std::map<std::string, std::string> not_taken_said_;
  Sessions waiting_;
};

#endif  // BILEVELIZE_TOOL_HOST_ROUND_H
