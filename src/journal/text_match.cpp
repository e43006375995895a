#include "journal/text_match.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "base/utf8.h"

namespace kestrune::journal {
namespace {

// The tokenizer the index was made with (schema.cpp), with its default options.
constexpr const char* kTokenizer = "trigram";

struct Folder {
  fts5_tokenizer methods{};
  Fts5Tokenizer* tokenizer = nullptr;
  // The connection runs one statement at a time: the folded haystack, and a run of
  // other characters with what the tokenizer made of it.
  std::string scratch;
  std::string run;
  std::string runFolded;

  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (tokenizer) methods.xDelete(tokenizer);
  }
};

// Each trigram the tokenizer gives is three folded characters, one position on
// from the one before: the first trigram and the last character of each after it
// spell the folded text.
int appendTrigram(void* context, int, const char* token, int size, int, int) {
  auto& out = *static_cast<std::string*>(context);
  const std::string_view trigram(token, static_cast<size_t>(size));
  if (out.empty()) {
    out.append(trigram);
    return SQLITE_OK;
  }
  size_t last = trigram.size();
  do {
    --last;
  } while (last > 0 && (static_cast<unsigned char>(trigram[last]) & 0xC0) == 0x80);
  out.append(trigram.substr(last));
  return SQLITE_OK;
}

// The text as the tokenizer folds it, through the tokenizer: a text under three
// characters holds no trigram and folds to nothing, which holds no search text either.
bool foldWhole(Folder& folder, std::string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  return folder.methods.xTokenize(folder.tokenizer, &out, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                  static_cast<int>(text.size()), appendTrigram) == SQLITE_OK;
}

// The same for an entry's text, whose folded form need only hold every folded search
// text that the text holds. The tokenizer folds each character by itself, and a byte
// below 0x80 is always a character of its own, so the text folds piece by piece:
// ASCII letters as the tokenizer does, in place; each run of other bytes by the
// tokenizer, with two spaces after it so that even one character makes a trigram.
// Handing the tokenizer every character costs ten times as much, and a search of
// the entries not yet indexed folds each of them.
bool foldText(Folder& folder, std::string_view text, std::string& out) {
  constexpr std::string_view kPad = "  ";
  out.clear();
  for (size_t i = 0; i < text.size();) {
    if (base::isASCII(text[i])) {
      const char c = text[i++];
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      continue;
    }
    const size_t end =
        std::find_if(text.begin() + static_cast<ptrdiff_t>(i), text.end(), base::isASCII) - text.begin();
    folder.run.assign(text.substr(i, end - i)).append(kPad);
    if (!foldWhole(folder, folder.run, folder.runFolded) || !folder.runFolded.ends_with(kPad)) return false;
    out.append(folder.runFolded, 0, folder.runFolded.size() - kPad.size());
    i = end;
  }
  return true;
}

std::string_view textOf(sqlite3_value* value) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const int size = sqlite3_value_bytes(value);
  return data ? std::string_view(data, static_cast<size_t>(size)) : std::string_view();
}

void deleteString(void* text) {
  delete static_cast<std::string*>(text);
}

void textContains(sqlite3_context* context, int, sqlite3_value** args) {
  auto& folder = *static_cast<Folder*>(sqlite3_user_data(context));
  try {
    // The search text is the same for every row of a statement: folded once, kept with it.
    std::string needleHere;
    const auto* needle = static_cast<const std::string*>(sqlite3_get_auxdata(context, 2));
    if (!needle) {
      if (!foldWhole(folder, textOf(args[2]), needleHere)) {
        sqlite3_result_error(context, "cannot fold the search text", -1);
        return;
      }
      needle = &needleHere;
      sqlite3_set_auxdata(context, 2, new std::string(needleHere), deleteString);
    }
    if (needle->empty()) {
      sqlite3_result_int(context, 0);
      return;
    }
    for (int column = 0; column < 2; ++column) {
      if (!foldText(folder, textOf(args[column]), folder.scratch)) {
        sqlite3_result_error(context, "cannot fold an entry's text", -1);
        return;
      }
      if (folder.scratch.find(*needle) != std::string::npos) {
        sqlite3_result_int(context, 1);
        return;
      }
    }
    sqlite3_result_int(context, 0);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

void deleteFolder(void* folder) {
  delete static_cast<Folder*>(folder);
}

// FTS5 hands out its interface through a pointer-passing SQL function.
fts5_api* fts5Of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  return api;
}

}  // namespace

base::Status defineTextMatch(Database& db) {
  fts5_api* api = fts5Of(db.handle());
  if (!api) return base::fail(sqliteError(SQLITE_ERROR, "SQLite has no full-text search (FTS5)"));
  auto folder = std::make_unique<Folder>();
  void* tokenizerContext = nullptr;
  int rc = api->xFindTokenizer(api, kTokenizer, &tokenizerContext, &folder->methods);
  if (rc == SQLITE_OK) rc = folder->methods.xCreate(tokenizerContext, nullptr, 0, &folder->tokenizer);
  if (rc != SQLITE_OK) return base::fail(sqliteError(rc, std::string("FTS5 tokenizer ") + kTokenizer));
  // SQLite owns the folder from here, also when defining the function fails.
  rc = sqlite3_create_function_v2(db.handle(), std::string(kTextContains).c_str(), 3,
                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC, folder.release(), textContains, nullptr,
                                  nullptr, deleteFolder);
  if (rc != SQLITE_OK) return base::fail(sqliteError(rc, "define " + std::string(kTextContains)));
  return {};
}

}  // namespace kestrune::journal
