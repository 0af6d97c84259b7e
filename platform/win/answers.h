// Scripted answers for the dialogs and prompts of the stand-ins (message boxes, PIN windows,
// selection and open-file dialogs). Nothing of the system's own code reads this directly.
//
// The file named by DOVEL_ANSWERS holds one answer a line, "<kind> <value>" (or "<kind>" for an
// empty value); blank lines and lines starting with "#" are ignored. Lines may end in CR LF,
// blanks around the kind and the value are dropped, and kinds match without regard to case. Each
// question takes the first line of its kind and removes it from the file (rewritten whole, under
// a lock on "<file>.lock"; a symbolic link is never followed), so one file can script a whole
// run, across processes. With DOVEL_ANSWERS unset, a question is asked on the terminal when
// standard input is one; otherwise, and when no line of that kind is left, the answer is "cancel"
// (no value).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dovel::win {

// Shows `prompt` on stderr, then returns the answer of `kind`, or nullopt for cancel.
std::optional<std::string> askAnswer(const std::string& kind, const std::string& prompt);

// Tests only: called with the kind of every question while it is being asked, before the answer
// is taken, on the asking thread (as a dialog's message loop runs while the dialog is open).
// Set it before the threads that ask start; an empty function removes it.
void setAnswerObserver(std::function<void(const std::string& kind)> observer);

}  // namespace dovel::win
