// A log line with one number in it, held as the text before the number and the text after it.
// Lines that come from a table or are handed to a helper stay text: the format that prints them
// is always a literal, so a line can never be read as a format.
#pragma once

struct NumberLine {
  const char* before;
  const char* after;
};
