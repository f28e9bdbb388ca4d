// The thread that reads mapped windows in ahead and unmaps the ones done
// with (file_source.cpp): used with a core to spare for it, or as a test
// says, so that both ways run whatever the machine.
#pragma once

enum class WindowThreadUse { by_cores, always, never };
void use_window_thread(WindowThreadUse use);
