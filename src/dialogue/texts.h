// What the dialogue says, in code page 437. Every line ends with "\r\n"; a
// line feed alone goes one line down in the same column.
#pragma once

#include <string>

#include "core/failure.h"

// The seven banner lines, each 49 columns wide, boxed in double lines.
std::string banner();

constexpr char web_address[] = "https://mip2pcx.example/";

constexpr char mip_list_head[] = "You have these MIP files in the directory...\r\n";
constexpr char pcx_list_head[] = "You have these PCX files in the directory...\r\n";
constexpr char list_end[] = "...end of list.";
constexpr char ask_input[] = "\r\n\nEnter INPUT filename, or `*` to EXIT: ";
constexpr char ask_output[] = "\r\n\nEnter OUTPUT filename, or `*` to EXIT: ";
constexpr char not_available[] = " Not available !!!\r\n";
constexpr char name_too_long[] = " Too long for a name !!!\r\n";
constexpr char not_a_name[] = " Not a name: it holds a NUL !!!\r\n";
constexpr char analysing[] = "Analysing MIP file...\r\n";
constexpr char done_line[] = " DONE.\r\n\n";
constexpr char done_after_progress[] = "\r DONE.\r\n\n";
constexpr char already_present[] = " It is already present in the directory !!!\r\n";
constexpr char no_name[] = " No name given !!!\r\n";
constexpr char scratch_name_refused[] = " That name belongs to the scratch file convert.bin !!!\r\n";
constexpr char ask_export[] = "Would you like a single-image / multi-image export (s/m): ";
constexpr char single_rest[] = "ingle\r\n\n";
constexpr char multi_rest[] = "ulti\r\n\n";
constexpr char stacking_title[] = "Creating PCX image...\r\n";
constexpr char header_title[] = "Creating PCX file header...\r\n";
constexpr char encoding_title[] = "Compressing PCX image...\r\n";
constexpr char table_title[] = "Copying color table...\r\n";
constexpr char farewell[] = "\r\nBYE BYE and have a good day...\r\n\n";
constexpr char bad_mip[] = "\r\nOops, something is wrong with that file...";
constexpr char no_reference[] = "\r\nI need SUNNY.PCX for color table...\r\n";

// A failure's reason as the dialogue words it, after "Cannot read NAME: ":
// its words, or the system's for its error (a scratch file's name taken,
// in words of its own).
std::string failure_words(const Failure& f);
