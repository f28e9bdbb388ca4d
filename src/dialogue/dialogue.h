// The full-screen dialogue: mip2pcx with no arguments.
#pragma once

// Lists the MIP files, asks for one, analyses it, lists the PCX files, asks
// for the picture to create and the export mode, converts, and starts over.
// Ends the process, with status 1, when the user types '*', when input ends
// or when the MIP file or the reference picture is unusable.
[[noreturn]] void run_dialogue();
