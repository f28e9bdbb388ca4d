// Many files converted at once: every result reported once, in the order
// the files were given, whichever thread ends first.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/jobs.h"
#include "platform/file_source.h"
#include "support.h"

TEST(RunJobs, EveryResultIsReportedOnceInTheJobsOrderWhicheverThreadEndsFirst)
{
    TempDir d;
    const Guard guard;
    std::vector<Job> jobs(2000);
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].program = "t";
        jobs[i].input = std::to_string(i);
        std::string name = std::to_string(i % 9);
        name += '/';
        name += std::to_string(i);
        jobs[i].output = d / (name + ".pcx");
        jobs[i].guard = &guard;
    }
    // Most jobs end at once, so that the reporting thread finds results
    // ready, some after a while, so that it sleeps for them; their threads
    // end in no order.
    auto convert = [](const Job& job) {
        const size_t i = std::stoul(job.input);
        const uint32_t h = uint32_t(i * 2654435761u) >> 20;
        if (h % 29 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(h % 700));
        else if (h % 3 == 0)
            std::this_thread::yield();
        return JobResult{i % 5 == 0 ? failure(Failure::input, job.input, "failed") : Failure{},
                         i % 7 == 0 ? std::string("warned ") + job.input : std::string()};
    };
    for (unsigned threads : {2u, 5u, 16u}) {
        size_t next = 0;
        bool in_order = true;
        run_jobs(jobs, threads, convert, [&](size_t i, const JobResult& r) {
            in_order = in_order && i == next;
            EXPECT_EQ(failure_text("t", r.failure),
                      i % 5 == 0 ? "t: " + std::to_string(i) + ": failed\n" : std::string())
                << i;
            EXPECT_EQ(r.warnings, i % 7 == 0 ? std::string("warned ") + std::to_string(i) : std::string()) << i;
            ++next;
        });
        EXPECT_TRUE(in_order) << threads << " threads";
        EXPECT_EQ(next, jobs.size()) << threads << " threads";
    }
}

TEST(RunJobs, AJobThatFindsNoDescriptorFreeWaitsForAnotherToEndInsteadOfFailing)
{
    const Guard guard;
    std::vector<Job> jobs(2);
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].program = "t";
        jobs[i].input = std::to_string(i);
        jobs[i].output = "out" + std::to_string(i);
        jobs[i].guard = &guard;
    }
    const std::string no_descriptor = std::string("t: x: cannot read: ") + std::strerror(EMFILE) + "\n";
    // Its error, or a reason that ends in the system's words for it.
    for (const Failure& none_free :
         {failure(Failure::input, "x", "cannot read", EMFILE),
          failure(Failure::input, "x", std::string("cannot read: ") + std::strerror(EMFILE))}) {
        ASSERT_EQ(failure_text("t", none_free), no_descriptor);
        // Job 0 holds the last descriptor until job 1 has found none free.
        std::atomic<int> tries{0};
        auto convert = [&](const Job& job) {
            if (job.input == "0") {
                while (tries.load() == 0)
                    std::this_thread::yield();
                return JobResult{};
            }
            return ++tries == 1 ? JobResult{none_free, ""} : JobResult{};
        };
        std::vector<std::string> got;
        auto line = [&](size_t, const JobResult& r) { got.push_back(failure_text("t", r.failure)); };
        run_jobs(jobs, 2, convert, line);
        EXPECT_EQ(got, (std::vector<std::string>{"", ""}));
        EXPECT_EQ(tries.load(), 2);

        // With no other job to free one, it fails with its line, at once.
        tries = 0;
        auto alone = [&](const Job& job) {
            return job.input == "0" ? JobResult{} : (++tries, JobResult{none_free, ""});
        };
        got.clear();
        std::vector<Job> one = {jobs[1], jobs[1]};
        one[0].output = "out0";
        run_jobs(one, 2, alone, line);
        EXPECT_EQ(got, (std::vector<std::string>{no_descriptor, no_descriptor}));
    }
}

// A job leaves its output by returning, on any path: only the commit keeps it.
TEST(Outputs, AnOutputLeftUncommittedLeavesNoFileAndACommittedOneStays)
{
    TempDir d;
    const uint8_t bytes[] = {10, 5, 1, 8};
    {
        Output out;
        ASSERT_TRUE(output_open(out, d / "left.pcx", false));
        ASSERT_TRUE(write_fd(output_fd(out), bytes, sizeof bytes));
    }
    EXPECT_EQ(names_in(d.path), std::vector<std::string>{}) << "an uncommitted output was left";
    {
        Output out;
        ASSERT_TRUE(output_open(out, d / "kept.pcx", false));
        ASSERT_TRUE(write_fd(output_fd(out), bytes, sizeof bytes));
        ASSERT_TRUE(output_commit(out));
    }
    EXPECT_EQ(names_in(d.path), std::vector<std::string>{"kept.pcx"});
    EXPECT_EQ(read_file(d / "kept.pcx"), Bytes(bytes, bytes + sizeof bytes));
}

TEST(Failures, EachFailureIsOneLineOfProgramNameAndReason)
{
    struct Case {
        Failure f;
        std::string line;
    } cases[] = {
        {Failure{}, ""},
        {failure(Failure::input, "a.mip", "not found"), "t: a.mip: not found\n"},
        {failure(Failure::output, "a.pcx", "cannot write", ENOSPC),
         std::string("t: a.pcx: cannot write: ") + std::strerror(ENOSPC) + "\n"},
        // A call that failed without saying why still says so.
        {failure(Failure::output, "a.pcx", "cannot write", 0),
         std::string("t: a.pcx: cannot write: ") + std::strerror(0) + "\n"},
        {failure(Failure::template_file, "t.mip", "cannot read template", source_shrank),
         "t: t.mip: cannot read template: the file became shorter while it was read\n"},
        {out_of_memory(Failure::input, "a.mip"), "t: a.mip: out of memory\n"},
        {out_of_memory(Failure::input, ""), "t: out of memory\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_text("t", c.f), c.line);
        std::FILE* to = std::tmpfile();
        ASSERT_NE(to, nullptr);
        print_failure("t", c.f, to);
        std::rewind(to);
        char got[256] = {};
        const size_t n = std::fread(got, 1, sizeof got - 1, to);
        std::fclose(to);
        EXPECT_EQ(std::string(got, n), c.line);
    }
}
