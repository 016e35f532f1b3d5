// One encoding run, from the input to the report lines and the files.
#pragma once

struct Parameters;

// Runs the encoding the parameters ask for; returns the exit status (0), and
// ends the process with status 1 on any failure.
int encode_run(const Parameters &p);
