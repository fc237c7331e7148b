// Changes to a password file's text that keep every other line as it is:
// comments, blank lines and the other users stay where they were, so an
// operator's notes survive the tool.
//
// A file is edited only when the broker would load all of it
// (security/password_file.h): a bad line is reported and nothing is changed,
// since rewriting around it would hide it. -U's plain-text lines are the one
// exception, being what it is for.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "security/password_hash.h"

namespace bvm::passwd {

// Makes the hash field for a password ("$7$..."): false with *error set when
// it cannot.
using hash_maker =
    std::function<bool(std::string_view password, std::string* field, std::string* error)>;

// The text with username's line set to "username:field": in place when the
// user is there, else appended. Returns an empty text, or why the file
// cannot be edited ("line N: ...").
std::string set_user(std::string_view text, std::string_view username, std::string_view field,
                     std::string* out);

// The text without username's line; *found tells whether there was one.
// Returns an empty text, or why the file cannot be edited.
std::string remove_user(std::string_view text, std::string_view username, bool* found,
                        std::string* out);

// The text with every plain-text line ("name:password") turned into
// "name:" and the password's hash; lines already hashed ($7$, $6$) are
// left as they are, so running it twice changes nothing. *upgraded counts
// the lines hashed. Returns an empty text, or why the file cannot be edited.
std::string upgrade(std::string_view text, const hash_maker& make, std::string* out,
                    size_t* upgraded);

}  // namespace bvm::passwd
