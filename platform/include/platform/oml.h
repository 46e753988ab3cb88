// The template engine.
//
// A template is a text file with tags in "{{ }}" (docs/templates.md). The
// program declares the variables the template may use, sets them, and runs
// the template with OML_Execute, which writes to the response stream
// (output.h) until the template ends or a loop needs its data.
//
// Loop protocol: OML_Execute returns 1 when it reaches "{{loop $lpName}}",
// with the loop's name in state.loop. While stopped there, each further
// OML_Execute writes exactly one pass of the loop body and returns 1 again
// (state.loop still names the loop); OML_ExitLoop leaves the loop, and the
// next OML_Execute goes on after "{{/loop}}". A caller that has no data for a
// loop calls OML_ExitLoop at once (zero passes). A loop inside a loop body
// stops the pass the same way and must be finished before the pass goes on.
// OML_Execute returns 0 when the template is finished, negative on misuse.
// OML_Run does all of this for the caller, given a filler per loop.
//
// When the response has ended (platform::out_end, say on a fatal error drawn
// by a callback), the template finishes at once: after the callback that
// ended it, or at the next OML_Execute, which returns 0 with state.loop
// empty. So a fragment that ends the response stops every enclosing template.
//
// Modes: 1 (a page of the portal programs) and 0 (a settings page) print the
// HTTP header before the first output of the handle; 3 (a fragment drawn
// inside another template's callback) prints none.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/output.h"

// Variable types.
inline constexpr int OML_STRING = 1;
inline constexpr int OML_INT = 2;
inline constexpr int OML_LOOP = 4;
inline constexpr int OML_IF = 8;       // 1 yes, 2 no
inline constexpr int OML_SWITCH = 16;  // a case number
inline constexpr int OML_CALLBACK = 32;

// One row of a declaration table. `def` is the default: the text of a string,
// the decimal value of an integer, if-switch or switch ("" gives 0, and 2 for
// an if-switch). A row with an empty name ends the table early. The engine
// copies what it needs, so a renderer keeps its table as a local array
// (`const OML_Decl kDecls[] = {...}`): built in a few stores at each call,
// where a static table of views would be one more relocated page to copy at
// every start of a position-independent program.
struct OML_Decl {
  std::string_view name;
  int type = OML_STRING;
  std::string_view def = {};
};

// A callback: renders its own fragment to the response stream and returns 0,
// or a negative value when it draws nothing. Bind the argument in the lambda.
using OML_Callback = std::function<int()>;

// A declared variable as FindVariable returns it.
struct OML_Var {
  std::string_view name;  // the engine's copy, valid as long as the handle
  int type = OML_STRING;
  long value = 0;       // integer, if-switch and switch types
  std::string text;     // string type
  OML_Callback callback;
};

struct OML_State {
  int status = 0;
  // The name of the loop at which execution stopped: the engine's own copy,
  // valid while the handle is open.
  std::string_view loop;
};

class OML_Template;  // engine state, defined in the engine
// The engine's state is opaque, so its deleter is defined in the engine.
template <>
struct std::default_delete<OML_Template> {
  void operator()(OML_Template* handle) const noexcept;
};
using OML_Handle = std::unique_ptr<OML_Template>;

// Loads and parses the template. 0 on success; -1 when the file cannot be
// read, -2 when it is malformed (one line naming file and line goes to
// /webmail/log/error.log). On failure `handle` is left empty.
int OML_Init(std::string_view template_path, int mode, OML_Handle& handle,
             std::span<const OML_Decl> declarations);
// Same, from template text already in memory (`name` is used in messages).
int OML_InitText(std::string_view name, std::string_view text, int mode, OML_Handle& handle,
                 std::span<const OML_Decl> declarations);

// Setters: 0 when the variable is declared with a fitting type, -1 otherwise.
int OML_IntSet(OML_Template* handle, std::string_view name, long value);
int OML_StrSet(OML_Template* handle, std::string_view name, std::string_view value);
int OML_StrDup(OML_Template* handle, std::string_view name, std::string_view value);
int OML_StrFmtSet(OML_Template* handle, std::string_view name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int OML_FPSet(OML_Template* handle, std::string_view name, OML_Callback callback);
// Declares one more variable; redeclaring a name replaces its type and default.
int OML_VarbAppend(OML_Template* handle, std::string_view name, int type, std::string_view def);

// The declared variable, or nullptr; valid until the next declaration on
// the handle.
const OML_Var* FindVariable(const OML_Template* handle, std::string_view name);
// The handle's own variable, to set many times without a look-up by name
// (the body of a loop, pass after pass): its value (integer, if-switch,
// switch) or text (string). nullptr when the name is not declared. Valid
// until the next declaration on the handle.
OML_Var* OML_VarRef(OML_Template* handle, std::string_view name);

int OML_Execute(OML_Template* handle, OML_State& state);
int OML_ExitLoop(OML_Template* handle);
void OML_Close(OML_Handle& handle);

// How a loop filler names the loops it fills.
enum class OML_Match { kPrefixNoCase, kExact };
// One loop filler: the loops it fills, and a function that writes their
// passes (each pass: set the body's variables, then OML_Execute once).
struct OML_LoopFill {
  std::string_view name;
  std::function<void(OML_Template*, OML_State&)> fill;
  // Prefix: the loop name's first name.size() characters, compared without
  // regard to case (so an empty name fills every loop).
  OML_Match match = OML_Match::kPrefixNoCase;
};
// Runs the template to its end: at each stop at a loop, the first filler
// whose name matches is called, then OML_ExitLoop, and execution goes on. A
// loop no filler matches gets no passes. A loop inside a pass is served the
// same way within the filler's OML_Execute, which then returns at the end of
// the pass. 0 when the template has been written to its end (or the response
// ended), negative on misuse (a handle stopped at a loop or busy in its own
// callback or filler, a filler that leaves its loop itself) or when execution
// failed. A run that got going leaves the template finished either way.
int OML_Run(OML_Template* handle, std::span<const OML_LoopFill> fills = {});

// A set of variables shared, read-only, by many handles (the standard
// variables of form_setdefault): made once per process instead of declared
// on every handle. A handle's own declaration of the same name takes
// precedence; setting a shared variable on a handle gives the handle its
// own copy first.
struct OML_SharedVars;
std::shared_ptr<const OML_SharedVars> OML_SharedMake(std::span<const OML_Decl> variables);
int OML_SharedUse(OML_Template* handle, std::shared_ptr<const OML_SharedVars> shared);
// Appends the set's variables (name, type and value of each, every field
// with its length first, so that two different sets never append alike) to
// `out`. False, with `out` as it was, for no set or a set holding a
// callback, whose value cannot be written down.
bool OML_SharedKey(const OML_SharedVars* shared, std::string& out);

namespace platform {
// Forgets the templates parsed in this process (tests: the next OML_Init
// goes to the file, or to the compiled form kept under the data root).
void reset_template_cache_for_tests();
}  // namespace platform
