// Process-wide digest settings that the command digester shares with the SQL text digester.
// Written at start-up before the first digest is made; read without a lock afterwards.
#pragma once

#include <string>

namespace qx::digest {

// The maximum length of a digest text; start-up clamps the option to 1..65000.
int MaxDigestLength();
void SetMaxDigestLength(int n);

// The two tag delimiter bytes (name/value, then between tags); "= " by default.
const std::string& TagDelimiters();
// The `tag-delimiters` option's setter: more than two bytes fail with
// "too many delimiters provided"; shorter texts are padded with blanks to two characters.
// Returns an empty text on success, else the error text.
std::string SetTagDelimiters(const std::string& text);

}  // namespace qx::digest
