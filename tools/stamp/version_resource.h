#pragma once

// The maker's name in a Windows program's version resource: the company name that Windows shows
// in the file's properties and beside its publisher. The template's value is a marker followed by
// fill, in UTF-16; stamping writes the name there and pads the rest with NULs, which end the text
// wherever Windows reads it.

#include <string>

namespace quorin::stamp {

// Throws UsageError when `name` is not UTF-8 text of printable characters that fits the field.
void checkMakerName(const std::string& name);

// Writes `name` into the field of `program`. Throws std::runtime_error when the program has no
// such field, or has it twice.
void stampMakerName(std::string& program, const std::string& name);

}  // namespace quorin::stamp
