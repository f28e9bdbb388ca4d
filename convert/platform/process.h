// The process as the program expects it on every system: its arguments in
// UTF-8, and standard streams that take bytes as they are.
#pragma once

// Called first thing in main; may replace argc and argv with arguments of
// its own, which live as long as the process.
void process_start(int& argc, char**& argv);
