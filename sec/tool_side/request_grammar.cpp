/*
 * Keeps the one grammar named for the process in a file-scope pointer; CheckRequest accepts every
 * request while that pointer is still null.
 */
#include "sec/tool_side/request_grammar.hpp"

namespace tolvan {
namespace {

const RequestGrammar *the_grammar = nullptr;

}  // namespace

void UseRequestGrammar(const RequestGrammar *grammar) noexcept { the_grammar = grammar; }

const RequestGrammar *CurrentRequestGrammar() noexcept { return the_grammar; }

OSStatus CheckRequest(CFDictionaryRef request) noexcept {
  return the_grammar != nullptr ? the_grammar->check(request) : noErr;
}

}  // namespace tolvan
