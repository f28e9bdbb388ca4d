// What the command lines of both programs share around their jobs (their
// options are in options.h): --help and --version printed, the reference
// picture read once, standard output judged, and the files converted with
// progress on a terminal and one line per failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pipelines/mip_to_pcx.h"
#include "command_line/file_list.h"
#include "command_line/options.h"
#include "core/jobs.h"
#include "platform/cleanup.h"

// The most files converted at once (-j): as many as the tables of the
// files a signal must clean up hold.
constexpr int jobs_max = conversions_max;

// What --version says after the version line, in the GNU form: the
// copyright and the licence.
inline constexpr char version_notice[] =
    "Copyright (C) 2026 The mip2pcx developers.\n"
    "License MIT: the MIT License <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Prints --help or --version; a failed write is a failure like any other.
int print_text(const char* program, const char* text, bool stdout_closed);

// Reads the colour table once for all files (`palette`, or the reference
// of the current folder): none or the failure; a warning (`program`'s) is
// printed.
Failure load_table(const char* program, const std::string& palette, Reference& ref);

// The names given (`files`) and those of the list `files_from`
// (separated by NULs with `nul`) into `names`, each held once; and -d's
// folder judged. False, said in one line, where the list cannot be read
// or the folder cannot hold outputs.
bool gather_names(const char* program, Operands files, const std::string& files_from, bool nul,
                  const std::string& output_dir, FileList& names);

// Whether -d's folder `dir` is one, or nothing yet; if not, says why in
// one line.
bool output_dir_usable(const char* program, const std::string& dir);

// Whether `-o -` can be written: none or the failure.
Failure stdout_failure(const std::string& output, bool stdout_closed);

// How the jobs of a command line are run and reported.
struct JobsShown {
    unsigned jobs = 0;  // at once; 0: one per core
    // The most files one job has open at once: no more jobs run than the
    // files the process may open allow.
    unsigned descriptors = 1;
    bool quiet = false;    // no progress, no summary
    bool verbose = false;  // "NAME -> OUTPUT" for each file converted
    // Lines of what failed among the jobs (a folder that cannot be read),
    // each printed where it was met, before the job of its number, and
    // counted with the failures.
    std::vector<ListFailure> failed_among;
    // Told each job's result after it is reported, in the jobs' order (the
    // pages of --index).
    std::function<void(size_t, const JobResult&)> seen{};
};

// The summary of several files: "PROGRAM: 12 converted, 20,030 up to
// date, 2 failed", the files up to date and those passed over told where
// there are any, and once, where outputs were refused as they exist
// (`exist`), how --update and --force would take them.
std::string summary_line(const char* program, size_t converted, size_t up_to_date, size_t failed, size_t passed,
                         size_t exist);

// Converts every job, each with `convert`: progress on a terminal, one line
// per failure, and of several files a summary (see summary_line). Fills
// each job's threads and progress. Returns 0, or 1 when any failed.
int convert_jobs(const char* program, const JobSource& jobs, const JobsShown& how,
                 const std::function<JobResult(const Job&)>& convert);
