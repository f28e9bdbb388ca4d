/*
 * Pauses only the calling thread, at least as long as asked.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void wait_s(int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }
