// What a command line does with each of the files it is given, whatever it
// converts them into: the files no output may replace, the lines that say a
// file failed, the output opened and named, and many files converted at
// once with their results in the order given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/outputs.h"
#include "core/failure.h"
#include "core/state.h"
#include "core/thread_budget.h"

// The inputs and the reference picture: an output that replaced one would
// destroy a picture that another conversion is still to read, or has read.
struct Guard {
    // The inputs' devices and inodes, sorted; or, of many, the first of
    // each page of them in `disk` (`on_disk` of them there).
    std::vector<std::pair<uint64_t, uint64_t>> inputs;
    Stream disk;
    uint64_t on_disk = 0;
    FileId reference;
};

// The output folders a run could not make, and why, shared by its jobs:
// the files below one fail at once, without trying again. A few are kept.
struct FailedFolders {
    std::mutex lock;
    std::vector<std::pair<std::string, int>> folders;
    static constexpr size_t kept = 256;
};

// One file to convert.
struct Job {
    const char* program = "";   // whose lines these are
    std::string input, output;  // "-": standard input, standard output
    std::string tmpl;           // the MIP file a picture goes back into, if any
    bool force = false;         // replace an existing output
    // Convert only where the output is missing or older than the input,
    // as `cp -u` copies: an older output is replaced, one as new or newer
    // passed over as up to date (with force too).
    bool update = false;
    bool backup = false;         // with force: keep a replaced file as NAME~
    bool offers_backup = false;  // the program has --backup: an existing output's hint names it first
    bool make_folders = false;   // make the output's folder, and those above it, where missing
    bool tell_made = false;      // the result says what the picture holds (JobResult::made)
    // The one input the output may replace (with force, as any existing
    // file): the MIP file a picture goes back into; otherwise unknown.
    FileId own;
    // How much of `output` the user gave: the folders after it (a tree's)
    // are entered without following links.
    size_t output_named = std::string::npos;
    const Guard* guard = nullptr;
    FailedFolders* failed_folders = nullptr;  // with make_folders: shared with the other jobs
    ThreadBudget* threads = nullptr;          // shared with the other jobs
    Progress progress;
};

// The jobs of a command line, each built from what is kept of it when it
// is needed and dropped after: a list of hundreds of thousands of files
// holds its names compactly, not a Job of each.
struct JobSource {
    size_t count = 0;
    std::function<Job(size_t)> job;
};
JobSource jobs_of(const std::vector<Job>& jobs);  // copies of these, which must outlive it

Guard guard_of(const std::vector<std::string>& inputs, const FileId& reference);
// The jobs' inputs', without a copy of their names.
Guard guard_of(const JobSource& jobs, const FileId& reference);

struct JobResult {
    Failure failure;       // none when it converted, or was up to date
    std::string warnings;  // lines, of a conversion that went through
    // A warning the run gives once, of the first job in the order given
    // that has it (whichever finishes first).
    std::string once{};
    // Besides converted or failed: `up_to_date`, left alone (update: its
    // output as new as its input); `exists`, failed as its output is there
    // (neither force nor update), which the summary counts to name them.
    enum Kind : uint8_t { plain, up_to_date, exists } kind = plain;
    // What a picture written holds, for a page that shows it (--index),
    // where the job asks (tell_made): its width and rows, its first
    // image's rows, the file's image count. Kept beside the lines.
    struct Made {
        int32_t width = 0;
        int64_t rows = 0, first_rows = 0;
        int32_t images = 0;
    } made{};
};

// "PROGRAM: NAME: REASON\n", the name as the locale shows it.
std::string failure_line(const char* program, const std::string& name, const std::string& reason);
std::string failure_line(const char* program, const std::string& name, const char* what, int err);
std::string warning_line(const char* program, const std::string& name, const std::string& what);

// Opens the job's output, unless it is the input (`input_fd`), the
// reference picture or another input, whatever names lead to it; none or
// the failure. `kind` tells an output refused as it exists, and, with
// update, one left alone as up to date: none failed then, and none is
// opened. With update the times are compared here, before anything is
// written: an output found older is replaced when the picture is
// complete, even should it be written again meanwhile (as with force);
// one found missing is made only where the name is still free then.
Failure job_open_output(const Job& job, Output& out, int input_fd, JobResult::Kind& kind);
// Gives the complete output its name; none or the failure (nothing is
// left then). With update, an output that holds just what the file it
// would replace holds is discarded instead, that file left as it is, its
// time and backup too, and `kind` says it was up to date: the picture
// exported and put back unedited, say, is newer than its template.
Failure job_commit_output(const Job& job, Output& out, JobResult::Kind& kind);

// Converts every job, `threads` at a time, with `convert`; a job whose
// output another one before it makes too, and one that runs out of memory,
// fail with their lines. `report` gets each result in the jobs' order, in
// the calling thread.
void run_jobs(const JobSource& jobs, unsigned threads, const std::function<JobResult(const Job&)>& convert,
              const std::function<void(size_t, const JobResult&)>& report);
inline void run_jobs(const std::vector<Job>& jobs, unsigned threads,
                     const std::function<JobResult(const Job&)>& convert,
                     const std::function<void(size_t, const JobResult&)>& report)
{
    run_jobs(jobs_of(jobs), threads, convert, report);
}
