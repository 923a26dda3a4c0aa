// A minimal JSON reader for the test-vector files of the crypto tests (test-only; enough for
// the Wycheproof files: objects, arrays, strings with simple escapes, numbers, true/false/null).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

// Holds a JSON document as a tree of nodes and fills it from a file read whole into memory. The
// loader hands the text to a recursive parser, which creates one node for each array element or
// object member. A node owns its children through raw pointers and deletes them in its destructor,
// which is why copying is disabled. Lookups return references into the tree, so the root must
// outlive them. Looking up an absent member gives a null node with no children, so chained lookups
// need no checks in between.
struct VectorJson {
  enum Kind { NUL, BOOL, NUM, STR, ARR, OBJ };
  Kind kind = NUL;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<VectorJson*> kids;     // array elements or object values
  std::vector<std::string> names;    // object member names, parallel to kids

  VectorJson() = default;
  VectorJson(const VectorJson&) = delete;
  VectorJson& operator=(const VectorJson&) = delete;
  ~VectorJson() {
    for (VectorJson* k : kids) delete k;
  }

  const VectorJson& root() const { return *this; }
  // Member by name; a null node when missing or not an object.
  const VectorJson& operator[](const char* name) const {
    // A function-level static outlives the call, so the returned reference stays valid, and one
    // constant node serves all failed lookups.
    static const VectorJson missing;
    if (kind == OBJ) {
      // The parser appends members without looking for duplicates, so when a name occurs twice the
      // first one wins here.
      for (size_t i = 0; i < names.size(); i++) {
        if (names[i] == name) return *kids[i];
      }
    }
    return missing;
  }
  // Tells an absent member from one whose value is null, which operator[] cannot do because both
  // read as a null node.
  bool contains(const char* name) const {
    if (kind != OBJ) return false;
    for (const std::string& n : names) {
      if (n == name) return true;
    }
    return false;
  }
  const std::vector<VectorJson*>& items() const { return kids; }
  size_t size() const { return kids.size(); }
  const std::string& str() const { return text; }
  double num() const { return number; }
  // The cast drops any fraction, and a double holds integers exactly only up to 2^53, so larger
  // values may already be rounded.
  long long integer() const { return (long long)number; }
  bool is_null() const { return kind == NUL; }
};

namespace vector_json_detail {

struct Parser {
  const char* p;
  const char* end;
  bool ok = true;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) p++;
  }
  bool lit(const char* s) {
    size_t n = strlen(s);
    // The length check keeps memcmp inside the text. On a mismatch p does not move, so value can
    // try the next literal from the same place.
    if ((size_t)(end - p) < n || memcmp(p, s, n) != 0) return false;
    p += n;
    return true;
  }
  // Encodes one code point as one to four bytes. For example 0xE9 takes the two-byte branch: 0xC0
  // | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += (char)cp;
    } else if (cp < 0x800) {
      out += (char)(0xC0 | (cp >> 6));
      out += (char)(0x80 | (cp & 63));
    } else if (cp < 0x10000) {
      out += (char)(0xE0 | (cp >> 12));
      out += (char)(0x80 | ((cp >> 6) & 63));
      out += (char)(0x80 | (cp & 63));
    } else {
      out += (char)(0xF0 | (cp >> 18));
      out += (char)(0x80 | ((cp >> 12) & 63));
      out += (char)(0x80 | ((cp >> 6) & 63));
      out += (char)(0x80 | (cp & 63));
    }
  }
  bool string(std::string& out) {
    if (p >= end || *p != '"') return false;
    p++;
    while (p < end && *p != '"') {
      char c = *p++;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= end) return false;
      char e = *p++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (end - p < 4) return false;
          char h[5] = {p[0], p[1], p[2], p[3], 0};
          unsigned cp = (unsigned)strtoul(h, nullptr, 16);
          p += 4;
          // Characters above 0xFFFF arrive as two escapes. D83D followed by DE00 gives 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            char l[5] = {p[2], p[3], p[4], p[5], 0};
            unsigned lo = (unsigned)strtoul(l, nullptr, 16);
            p += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    if (p >= end) return false;
    p++;
    return true;
  }
  bool value(VectorJson* v, int depth) {
    // The root is at depth 0 and each nested value adds one, so the limit bounds the recursion and
    // with it the stack used.
    if (depth > 64) return false;
    ws();
    if (p >= end) return false;
    if (*p == '{') {
      p++;
      v->kind = VectorJson::OBJ;
      ws();
      if (p < end && *p == '}') {
        p++;
        return true;
      }
      for (;;) {
        ws();
        std::string name;
        if (!string(name)) return false;
        ws();
        if (p >= end || *p != ':') return false;
        p++;
        VectorJson* kid = new VectorJson;
        v->names.push_back(std::move(name));
        // The child joins the tree before it is parsed, so if parsing fails halfway the parent
        // still owns it and frees it. Pushing name and child together keeps the two lists
        // parallel.
        v->kids.push_back(kid);
        if (!value(kid, depth + 1)) return false;
        ws();
        if (p < end && *p == ',') {
          p++;
          continue;
        }
        if (p < end && *p == '}') {
          p++;
          return true;
        }
        return false;
      }
    }
    if (*p == '[') {
      p++;
      v->kind = VectorJson::ARR;
      ws();
      if (p < end && *p == ']') {
        p++;
        return true;
      }
      for (;;) {
        VectorJson* kid = new VectorJson;
        v->kids.push_back(kid);
        if (!value(kid, depth + 1)) return false;
        ws();
        if (p < end && *p == ',') {
          p++;
          continue;
        }
        if (p < end && *p == ']') {
          p++;
          return true;
        }
        return false;
      }
    }
    if (*p == '"') {
      v->kind = VectorJson::STR;
      return string(v->text);
    }
    if (lit("true")) {
      v->kind = VectorJson::BOOL;
      v->boolean = true;
      return true;
    }
    if (lit("false")) {
      v->kind = VectorJson::BOOL;
      return true;
    }
    // A new node already has kind NUL, so nothing is set here; value relies on being given a fresh
    // node.
    if (lit("null")) return true;
    char* stop = nullptr;
    std::string num;
    while (p < end && strchr("+-0123456789.eE", *p)) num += *p++;
    if (num.empty()) return false;
    v->kind = VectorJson::NUM;
    // The loop above only filters characters, so a run such as 1-2 gets this far. strtod stops at
    // the second sign, and the check on stop then rejects the text.
    v->number = strtod(num.c_str(), &stop);
    v->text = num;
    return stop && *stop == 0;
  }
};

}  // namespace vector_json_detail

// Reads and parses a whole file into doc; false when the file is missing or malformed.
inline bool vector_json_load(VectorJson* doc, const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
  fclose(f);
  vector_json_detail::Parser parser{data.data(), data.data() + data.size()};
  if (!parser.value(doc, 0)) return false;
  parser.ws();
  // Anything but white space after the first value makes the file malformed.
  return parser.p == parser.end;
}
