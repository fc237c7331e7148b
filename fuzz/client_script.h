// Several clients over one broker in full protocol mode, driven by a script
// (see client_script.cpp for the input's form).
#pragma once

#include <cstddef>
#include <cstdint>

// Runs one fuzz input. Returns 0.
int client_script_run(const uint8_t* data, size_t size);
