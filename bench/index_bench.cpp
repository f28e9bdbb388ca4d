// What --index's pages cost beyond the conversion: the pages of a run of
// 20,000 pictures in 100 folders of 200 (a game's textures), collected and
// written, timed apart from any conversion. Run it by hand:
// build/rel/bench/mip2pcx-index-bench [FOLDER].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "index/index.h"

// Each of five rounds empties and remakes the out tree, fills a fresh Index through index_picture,
// then has index_write produce the pages, with a clock reading around each step. The least time of
// each step is kept separately, so the two printed figures may come from different rounds. A
// failed shell command or a message from index_write ends the run with status 1.
int main(int argc, char** argv)
{
    char tmpl[] = "/tmp/mip2pcx-index-bench-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place, so tmpl then holds the new folder's name; its
    // null on failure becomes an empty root.
    const std::string root = argc > 1 ? argv[1] : (mkdtemp(tmpl) ? tmpl : "");
    if (root.empty())
        return 1;
    const int folders = 100, per_folder = 200;
    double best_collect = 1e9, best_write = 1e9;
    for (int round = 0; round < 5; ++round) {
        // Built and run before t0, so clearing the last round's files counts in neither figure.
        std::string clear = "rm -rf '" + root + "/out' && mkdir -p";
        for (int f = 0; f < folders; ++f)
            clear += " '" + root + "/out/set" + std::to_string(f) + "'";
        if (std::system(clear.c_str()) != 0)
            return 1;
        const auto t0 = std::chrono::steady_clock::now();
        Index ix;
        const std::string top = root + "/out/";
        for (int f = 0; f < folders; ++f)
            for (int i = 0; i < per_folder; ++i) {
                // No picture file is made: index_picture gets just a path and these figures.
                IndexItem item;
                item.width = 64;
                item.rows = 64;
                item.first_rows = 64;
                item.images = 4;
                index_picture(ix, top + "set" + std::to_string(f) + "/texture_" + std::to_string(i) + ".png",
                              top.size(), std::move(item));
            }
        const auto t1 = std::chrono::steady_clock::now();
        IndexRules rules;
        rules.program = "mip2pcx-index-bench";
        const std::string bad = index_write(ix, rules);
        const auto t2 = std::chrono::steady_clock::now();
        if (!bad.empty()) {
            std::fputs(bad.c_str(), stderr);
            return 1;
        }
        best_collect = std::min(best_collect, std::chrono::duration<double>(t1 - t0).count());
        best_write = std::min(best_write, std::chrono::duration<double>(t2 - t1).count());
    }
    std::printf("%d pictures in %d folders: collected in %.1f ms, %d pages written in %.1f ms (best of 5)\n",
                folders * per_folder, folders, best_collect * 1e3, folders + 1, best_write * 1e3);
    // A folder named on the command line stays, with the last round's out in it.
    if (argc <= 1)
        return std::system(("rm -rf '" + root + "'").c_str()) == 0 ? 0 : 1;
    return 0;
}
