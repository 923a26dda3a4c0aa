// Reflected JSON reads beside two peers filling the same records: RapidJSON's DOM parse (its
// allocator reused across runs, as our arena is) plus the copy into the records, and simdjson's
// on-demand reader (its parser reused). Three documents: mixed records, numbers, and strings with
// escapes and non-ASCII text. Before timing, every reader's records are compared with python3's
// reading of the same document. Prints MB/s and the ratios at the end.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "lib/base/base_arena.h"
#include "lib/formats/formats.h"
#include "rapidjson/document.h"
#include "simdjson.h"

namespace {

// ---- records and their reflection ----------------------------------------------------------------

struct BenchItem {
  // With 8-byte pointers the name lands at offset 24, after 4 bytes of padding, and the record is
  // 56 bytes long. The count of tags sits right before the tags (offsets 36 and 40), giving the
  // reflection a prefix of 4.
  i32 id;
  f32 pos[3];
  f32 scale;
  char* name;
  b32 visible;
  u32 tag_count;
  // Room for four tags; the generated document writes three per item. The peer readers store tags
  // without a bounds check, so the generator must not exceed this size.
  i32 tags[4];
};
// Must match the number of items the generator writes. At 56 bytes each, the items alone take
// 504,000 bytes, and the records are kept on the heap or in an arena.
constexpr u32 BENCH_ITEMS = 9000;
struct BenchDoc {
  u32 version;
  char* title;
  u32 item_count;
  BenchItem items[BENCH_ITEMS];
};

// Used for both arrays and for both loops of the generator, so the records and the document grow
// together.
constexpr u32 NUMBERS = 50000;
struct NumberDoc {
  u32 float_count;
  f64 floats[NUMBERS];
  u32 int_count;
  i64 ints[NUMBERS];
};

constexpr u32 STRINGS = 20000;
struct StringDoc {
  u32 count;
  char* texts[STRINGS];
};

// Takes a field by value and returns it marked as a pointer. It is used for the char* members,
// which hold the address of the text and not the text itself.
constexpr FieldInfo ptr(FieldInfo f) { f.is_pointer = 1; return f; }
// A fixed array whose count sits `prefix` bytes before its first element.
constexpr FieldInfo fixed(const char* name, u32 count_offset, u32 prefix, u32 bytes, u32 count, u32 elem_type,
                          const TypeInfo* elem) {
  // The field's offset is that of the count, not of the array; the elements begin count_prefix
  // bytes further on. For the tags that is offset 36 plus 4, with 16 bytes for four i32 values.
  FieldInfo f = reflect_field(name, FIELD_TYPE_FIXED_ARRAY, count_offset, bytes, elem);
  f.array_count = count;
  f.count_prefix = prefix;
  f.element_field_type = elem_type;
  return f;
}
// tag_count has no entry of its own: the tags entry covers it, and the JSON has no such key. The
// names here must equal the keys in the document.
const FieldInfo k_item_fields[] = {
    REFLECT_FIELD(BenchItem, id, FIELD_TYPE_I32),
    REFLECT_FIELD(BenchItem, pos, FIELD_TYPE_VEC3),
    REFLECT_FIELD(BenchItem, scale, FIELD_TYPE_F32),
    ptr(REFLECT_FIELD(BenchItem, name, FIELD_TYPE_STRING)),
    REFLECT_FIELD(BenchItem, visible, FIELD_TYPE_BOOL),
    fixed("tags", offsetof(BenchItem, tag_count), offsetof(BenchItem, tags) - offsetof(BenchItem, tag_count), 16, 4,
          FIELD_TYPE_I32, &type_info_i32),
};
// The 6 is the length of the field table above and must change with it.
const TypeInfo k_item_type = reflect_type("BenchItem", sizeof(BenchItem), alignof(BenchItem), k_item_fields, 6, 0, "name");
// The count prefix is the distance from the count to the first element: the items start 8 bytes
// after the count (their pointer field aligns them to 8).
const FieldInfo k_doc_fields[] = {
    REFLECT_FIELD(BenchDoc, version, FIELD_TYPE_U32),
    ptr(REFLECT_FIELD(BenchDoc, title, FIELD_TYPE_STRING)),
    fixed("items", offsetof(BenchDoc, item_count), offsetof(BenchDoc, items) - offsetof(BenchDoc, item_count),
          sizeof(BenchItem) * BENCH_ITEMS, BENCH_ITEMS, FIELD_TYPE_STRUCT, &k_item_type),
};
const TypeInfo k_doc_type = reflect_type("BenchDoc", sizeof(BenchDoc), alignof(BenchDoc), k_doc_fields, 3, 0, "title");
// Four bytes of count and four of padding make the 8. If a change to the records moves the items,
// the build stops here.
static_assert(offsetof(BenchDoc, items) - offsetof(BenchDoc, item_count) == 8, "items lie 8 bytes after their count");

// Each array is described from its own count. The 8-byte elements leave 4 bytes of padding after
// each u32 count, so both prefixes come out as 8.
const FieldInfo k_number_fields[] = {
    fixed("floats", offsetof(NumberDoc, float_count), offsetof(NumberDoc, floats) - offsetof(NumberDoc, float_count),
          sizeof(f64) * NUMBERS, NUMBERS, FIELD_TYPE_F64, &type_info_f64),
    fixed("ints", offsetof(NumberDoc, int_count), offsetof(NumberDoc, ints) - offsetof(NumberDoc, int_count),
          sizeof(i64) * NUMBERS, NUMBERS, FIELD_TYPE_I64, &type_info_i64),
};
const TypeInfo k_number_type = reflect_type("NumberDoc", sizeof(NumberDoc), 8, k_number_fields, 2);

const FieldInfo k_string_fields[] = {
    fixed("texts", offsetof(StringDoc, count), offsetof(StringDoc, texts) - offsetof(StringDoc, count),
          sizeof(char*) * STRINGS, STRINGS, FIELD_TYPE_STRING, &type_info_string),
};
// StringDoc has one field, and the simdjson reader relies on that: it does not look at the key in
// this case.
const TypeInfo k_string_type = reflect_type("StringDoc", sizeof(StringDoc), 8, k_string_fields, 1, 0, "texts");

// ---- documents -----------------------------------------------------------------------------------

u32 g_seed = 12345;
// A linear congruential generator modulo 2^32. The low 8 bits are dropped because they repeat with
// short periods, which leaves results from 0 to 16,777,215.
u32 next_rand() {
  g_seed = g_seed * 1664525u + 1013904223u;
  return g_seed >> 8;
}

// Builds the text on the first call and returns the same string afterwards, so the benchmark loops
// can call it cheaply.
const std::string& bench_document() {
  static std::string doc;
  if (!doc.empty()) return doc;
  // Setting the seed here makes the text independent of which documents were generated before it.
  g_seed = 12345;
  doc = "{\"version\": 3, \"title\": \"bench \\u00e9 document\", \"items\": [\n";
  char buf[512];
  for (u32 i = 0; i < BENCH_ITEMS; ++i) {
    snprintf(buf, sizeof(buf),
             "  {\"id\": %u, \"pos\": [%.6f, %.4f, %.3f], \"scale\": %.5g, \"name\": \"piece_%u_%s\", "
             "\"visible\": %s, \"tags\": [%u, %u, %u]}%s\n",
             i, (next_rand() % 100000) / 997.0, (next_rand() % 100000) / -31.0, (next_rand() % 1000) / 7.0,
             (next_rand() % 1000) / 100.0, i, (i & 1) ? "red" : "blue\\tx", (i % 3) ? "true" : "false",
             next_rand() % 100, next_rand() % 1000, next_rand() % 10, i + 1 < BENCH_ITEMS ? "," : "");
    doc += buf;
  }
  doc += "]}\n";
  return doc;
}

const std::string& number_document() {
  static std::string doc;
  if (!doc.empty()) return doc;
  g_seed = 777;
  doc = "{\"floats\": [";
  char buf[64];
  for (u32 i = 0; i < NUMBERS; i++) {
    // Cycles through four spellings: 17 significant digits, three decimals, an exponent, and a
    // plain integer. A draw of 1234567 gives v = 234.567, written as 234.567 by the second kind,
    // 2.345670e-05 by the third and 234 by the fourth. Readers must therefore accept integers
    // among the floats.
    u32 kind = i % 4;
    f64 v = (next_rand() % 2000000) / 1000.0 - 1000.0;
    if (kind == 0) snprintf(buf, sizeof buf, "%.17g", v * 1.000000123);
    else if (kind == 1) snprintf(buf, sizeof buf, "%.3f", v);
    else if (kind == 2) snprintf(buf, sizeof buf, "%.6e", v * 1e-7);
    else snprintf(buf, sizeof buf, "%d", (int)v);
    doc += (i ? ", " : "") + std::string(buf);
  }
  doc += "], \"ints\": [";
  for (u32 i = 0; i < NUMBERS; i++) {
    // Two 24-bit draws form a 48-bit number, and subtracting 2^46 makes about a quarter of the
    // values negative. Most need more than 32 bits.
    i64 v = (i64)((u64)next_rand() << 24 | next_rand()) - (1ll << 46);
    // Each third value is cut down to between -999 and 999, so short and long integers are mixed.
    snprintf(buf, sizeof buf, "%lld", (long long)(i % 3 ? v : v % 1000));
    doc += (i ? ", " : "") + std::string(buf);
  }
  doc += "]}\n";
  return doc;
}

const std::string& string_document() {
  static std::string doc;
  if (!doc.empty()) return doc;
  g_seed = 99;
  // The words mix JSON escapes, including a surrogate pair, with raw UTF-8 bytes in the last two.
  // One literal is split before "fte" because C++ would otherwise read the f as another digit of
  // the hex escape. The 12 used in the draw below is the length of this list.
  static const char* words[] = {"table", "d\\u00e9", "\\u6f22\\u5b57", "stra\\u00dfe", "card \\\"ace\\\"",
                                "path\\\\to\\/x", "line\\nnext", "tab\\tbed", "\\ud83c\\udfb2 die", "plain text here",
                                "Kr\xc3\xa4" "fte", "\xe6\xbc\xa2\xe5\xad\x97 direct"};
  doc = "{\"texts\": [";
  for (u32 i = 0; i < STRINGS; i++) {
    std::string s;
    u32 n = 1 + next_rand() % 5;
    for (u32 k = 0; k < n; k++) s += std::string(k ? " " : "") + words[next_rand() % 12];
    doc += (i ? ",\n  \"" : "\n  \"") + s + "\"";
  }
  doc += "]}\n";
  return doc;
}

// ---- the peers -----------------------------------------------------------------------------------

// RapidJSON: DOM parse with a memory pool reused across runs, then the copy into the records.
struct RapidReader {
  // The buffers are declared before the pools because members are initialized in that order and
  // the pools keep pointers into them.
  std::string pool_buffer = std::string(64u << 20, '\0');
  std::string stack_buffer = std::string(1u << 20, '\0');
  rapidjson::MemoryPoolAllocator<> pool{&pool_buffer[0], pool_buffer.size()};
  rapidjson::MemoryPoolAllocator<> stack{&stack_buffer[0], stack_buffer.size()};
  Arena* strings = arena_create(MB(64), MB(1));

  // The parsed strings live in the pool, which the next read clears, so the records get copies in
  // the arena. The extra byte is the terminator that RapidJSON keeps after its strings.
  char* copy(const rapidjson::Value& v) {
    char* s = (char*)arena_alloc(strings, v.GetStringLength() + 1, 1, 0);
    memcpy(s, v.GetString(), v.GetStringLength() + 1);
    return s;
  }
  // Fills out with the record that type stands for. The strings it points to last until the next
  // read on this reader, which resets the arena. After the parse check, the code expects the keys
  // and value kinds the generators write.
  bool read(const std::string& text, const TypeInfo* type, void* out) {
    // Clearing has to happen before the new document is made, as it drops what the last parse put
    // in the pools. The buffers handed over at construction are kept for reuse.
    pool.Clear();
    stack.Clear();
    arena_reset(strings);
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>> d(
        &pool, 1u << 20, &stack);
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());  // correctly rounded, as ours
    if (d.HasParseError() || !d.IsObject()) return false;
    // The record kind is chosen by the address of its type description, so callers must pass these
    // very objects and not copies.
    if (type == &k_doc_type) {
      BenchDoc* doc = (BenchDoc*)out;
      doc->version = d["version"].GetUint();
      doc->title = copy(d["title"]);
      const rapidjson::Value& items = d["items"];
      doc->item_count = items.Size();
      for (u32 i = 0; i < items.Size(); i++) {
        const rapidjson::Value& it = items[i];
        BenchItem* b = &doc->items[i];
        b->id = it["id"].GetInt();
        const rapidjson::Value& pos = it["pos"];
        // The number is read as a double and then narrowed, the same two roundings the python
        // script performs, so the bits can be compared exactly.
        for (u32 k = 0; k < 3; k++) b->pos[k] = (f32)pos[k].GetDouble();
        b->scale = (f32)it["scale"].GetDouble();
        b->name = copy(it["name"]);
        b->visible = it["visible"].GetBool();
        const rapidjson::Value& tags = it["tags"];
        b->tag_count = tags.Size();
        for (u32 k = 0; k < tags.Size(); k++) b->tags[k] = tags[k].GetInt();
      }
    } else if (type == &k_number_type) {
      NumberDoc* doc = (NumberDoc*)out;
      const rapidjson::Value& fl = d["floats"];
      doc->float_count = fl.Size();
      for (u32 i = 0; i < fl.Size(); i++) doc->floats[i] = fl[i].GetDouble();
      const rapidjson::Value& in = d["ints"];
      doc->int_count = in.Size();
      for (u32 i = 0; i < in.Size(); i++) doc->ints[i] = in[i].GetInt64();
    } else {
      StringDoc* doc = (StringDoc*)out;
      const rapidjson::Value& t = d["texts"];
      doc->count = t.Size();
      for (u32 i = 0; i < t.Size(); i++) doc->texts[i] = copy(t[i]);
    }
    return true;
  }
};

// simdjson on demand: the parser (and its padded copy of the text) reused across runs.
struct SimdReader {
  simdjson::ondemand::parser parser;
  // simdjson reads in blocks and needs spare bytes after the end of its input, which a plain
  // std::string does not promise.
  simdjson::padded_string text;
  Arena* strings = arena_create(MB(64), MB(1));
  char* copy(std::string_view v) {
    // A string_view has no terminator to copy, so one byte more is allocated and the zero is
    // written by hand.
    char* s = (char*)arena_alloc(strings, v.size() + 1, 1, 0);
    memcpy(s, v.data(), v.size());
    s[v.size()] = 0;
    return s;
  }
  bool read(const std::string& json, const TypeInfo* type, void* out) {
    // Only the length is compared, so a reader belongs to one document, as its callers here
    // arrange. Later reads of that document reuse the padded copy and do not pay for it again.
    if (text.size() != json.size()) text = simdjson::padded_string(json);
    arena_reset(strings);
    simdjson::ondemand::document d;
    // get returns an error code, and any nonzero code ends the read with false. Further down,
    // value() throws on an error instead of returning false.
    if (parser.iterate(text).get(d)) return false;
    simdjson::ondemand::object root;
    if (d.get_object().get(root)) return false;
    if (type == &k_doc_type) {
      BenchDoc* doc = (BenchDoc*)out;
      // On-demand reading parses while it moves forward, so the loop takes fields in document
      // order and uses each value before going on. Looking keys up at random would cost extra
      // passes.
      for (auto field : root) {
        std::string_view key = field.unescaped_key().value();
        if (key == "version") {
          doc->version = (u32)field.value().get_uint64().value();
        } else if (key == "title") {
          doc->title = copy(field.value().get_string().value());
        } else if (key == "items") {
          // The number of items is not known until the array has been walked, so the index doubles
          // as the count stored at the end.
          u32 n = 0;
          for (auto item_value : field.value().get_array()) {
            BenchItem* b = &doc->items[n++];
            for (auto f : item_value.get_object()) {
              std::string_view k = f.unescaped_key().value();
              if (k == "id") {
                b->id = (i32)f.value().get_int64().value();
              } else if (k == "pos") {
                u32 j = 0;
                for (auto x : f.value().get_array()) b->pos[j++] = (f32)x.get_double().value();
              } else if (k == "scale") {
                b->scale = (f32)f.value().get_double().value();
              } else if (k == "name") {
                // The unescaped string sits in the parser's own buffer, which the next document
                // reuses, hence the copy into the arena.
                b->name = copy(f.value().get_string().value());
              } else if (k == "visible") {
                b->visible = f.value().get_bool().value();
              } else if (k == "tags") {
                u32 j = 0;
                for (auto x : f.value().get_array()) b->tags[j++] = (i32)x.get_int64().value();
                b->tag_count = j;
              }
            }
          }
          doc->item_count = n;
        }
      }
    } else if (type == &k_number_type) {
      NumberDoc* doc = (NumberDoc*)out;
      for (auto field : root) {
        std::string_view key = field.unescaped_key().value();
        // Starts again at zero for each field, so the floats and the ints are numbered separately.
        u32 n = 0;
        if (key == "floats") {
          for (auto x : field.value().get_array()) doc->floats[n++] = x.get_double().value();
          doc->float_count = n;
        } else if (key == "ints") {
          for (auto x : field.value().get_array()) doc->ints[n++] = x.get_int64().value();
          doc->int_count = n;
        }
      }
    } else {
      StringDoc* doc = (StringDoc*)out;
      for (auto field : root) {
        u32 n = 0;
        for (auto x : field.value().get_array()) doc->texts[n++] = copy(x.get_string().value());
        doc->count = n;
      }
    }
    return true;
  }
};

// ---- agreement with python3 ------------------------------------------------------------------------

// One line per value: ints in decimal, floats as the hex of their bits at the record's width,
// strings in hex, so the comparison is exact.
std::string canonical(const TypeInfo* type, const void* v) {
  // Walks a filled record in the order in which the python script writes its lines. Any change to
  // the order or format here has to be made there too.
  std::string out;
  char buf[64];
  // Stops at the first zero byte, which suits the generated texts since none contains one. Hex
  // also keeps line breaks inside strings from being taken for the end of a value.
  auto hex = [&](const char* s) {
    for (const u8* p = (const u8*)s; *p; p++) {
      snprintf(buf, sizeof buf, "%02x", *p);
      out += buf;
    }
    out += "\n";
  };
  // Comparing bits catches differences that printed decimals could hide: 1.0 becomes 3f800000, and
  // negative zero (80000000) differs from zero (00000000).
  auto f32bits = [&](f32 f) {
    u32 b;
    memcpy(&b, &f, 4);
    snprintf(buf, sizeof buf, "%08x\n", b);
    out += buf;
  };
  if (type == &k_doc_type) {
    const BenchDoc* d = (const BenchDoc*)v;
    out += std::to_string(d->version) + "\n";
    hex(d->title);
    for (u32 i = 0; i < d->item_count; i++) {
      const BenchItem* b = &d->items[i];
      out += std::to_string(b->id) + "\n";
      for (f32 p : b->pos) f32bits(p);
      f32bits(b->scale);
      hex(b->name);
      // The script prints 1 for true, so a reader has to store exactly 1; another nonzero value
      // would count as a mismatch.
      out += std::to_string(b->visible) + "\n";
      // The tag count is not written itself, but a wrong count changes the number of lines and so
      // still fails the comparison.
      for (u32 k = 0; k < b->tag_count; k++) out += std::to_string(b->tags[k]) + "\n";
    }
  } else if (type == &k_number_type) {
    const NumberDoc* d = (const NumberDoc*)v;
    for (u32 i = 0; i < d->float_count; i++) {
      u64 b;
      memcpy(&b, &d->floats[i], 8);
      snprintf(buf, sizeof buf, "%016llx\n", (unsigned long long)b);
      out += buf;
    }
    for (u32 i = 0; i < d->int_count; i++) out += std::to_string(d->ints[i]) + "\n";
  } else {
    const StringDoc* d = (const StringDoc*)v;
    for (u32 i = 0; i < d->count; i++) hex(d->texts[i]);
  }
  return out;
}

// Takes the kind and the path of the document as arguments. Floats go through float(x) because
// integers appear among them, and 32-bit values are narrowed by struct.pack. The final newline
// matches the one canonical puts after its last value.
const char* kPythonCanonical = R"PY(
import json, struct, sys
kind = sys.argv[1]
d = json.load(open(sys.argv[2], encoding="utf-8"))
out = []
f32 = lambda x: "%08x" % struct.unpack("<I", struct.pack("<f", x))[0]
hexs = lambda s: s.encode("utf-8", "surrogatepass").hex()
if kind == "doc":
    out.append(str(d["version"])); out.append(hexs(d["title"]))
    for it in d["items"]:
        out.append(str(it["id"])); out += [f32(p) for p in it["pos"]]; out.append(f32(it["scale"]))
        out.append(hexs(it["name"])); out.append("1" if it["visible"] else "0"); out += [str(t) for t in it["tags"]]
elif kind == "numbers":
    out += ["%016x" % struct.unpack("<Q", struct.pack("<d", float(x)))[0] for x in d["floats"]]
    out += [str(x) for x in d["ints"]]
else:
    out += [hexs(s) for s in d["texts"]]
sys.stdout.write("\n".join(out) + "\n")
)PY";

// Writes the document and the script to temporary files, runs python3 on them and returns what it
// prints. A failure to write gives an empty string, which cannot equal a reader's text, so the
// check then fails instead of passing.
std::string python_canonical(const char* kind, const std::string& doc) {
  // mkstemp replaces the six X characters in place, so the name must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/qx_json_benchXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, doc.data(), doc.size()) != (ssize_t)doc.size()) return "";
  close(fd);
  char script[] = "/tmp/qx_json_bench_pyXXXXXX";
  int sfd = mkstemp(script);
  if (sfd < 0 || write(sfd, kPythonCanonical, strlen(kPythonCanonical)) < 0) return "";
  close(sfd);
  // The argument order, kind and then document, is the one the script reads from sys.argv.
  std::string cmd = std::string("/usr/bin/python3 ") + script + " " + kind + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  // The files are removed after pclose, which waits for python3 to finish with them.
  unlink(path);
  unlink(script);
  return out;
}

// Ties together what one document needs: name labels the benchmark, kind picks the script's
// branch, doc builds or returns the text, and type and size describe the record to fill.
struct Case {
  const char* name;
  const char* kind;
  const std::string& (*doc)();
  const TypeInfo* type;
  u64 size;
};
const Case k_cases[] = {
    {"records", "doc", bench_document, &k_doc_type, sizeof(BenchDoc)},
    {"numbers", "numbers", number_document, &k_number_type, sizeof(NumberDoc)},
    {"strings", "strings", string_document, &k_string_type, sizeof(StringDoc)},
};

// Every reader's records equal python3's reading before anything is timed.
bool check_agreement() {
  // Failures are collected instead of ending the loop, so one run prints the result of all three
  // readers on each document.
  bool ok = true;
  for (const Case& c : k_cases) {
    std::string want = python_canonical(c.kind, c.doc());
    Arena* arena = arena_create(MB(256), MB(1));
    Allocator alloc;
    arena_allocator(&alloc, arena);
    // Our reader allocates the record itself from the arena, and null means the parse failed. The
    // peers fill a zeroed block of the record's size supplied by the caller.
    void* ours = json_parse_n(c.doc().data(), (u32)c.doc().size(), c.type, &alloc);
    void* rj = calloc(1, c.size);
    void* sj = calloc(1, c.size);
    RapidReader* r = new RapidReader;
    SimdReader* s = new SimdReader;
    bool rok = r->read(c.doc(), c.type, rj), sok = s->read(c.doc(), c.type, sj);
    struct {
      const char* who;
      bool read;
      void* v;
    } readers[] = {{"ours", ours != nullptr, ours}, {"RapidJSON", rok, rj}, {"simdjson", sok, sj}};
    for (auto& rd : readers) {
      // The read flag is tested first, so canonical does not run on a null or partly filled
      // record.
      bool same = rd.read && canonical(c.type, rd.v) == want;
      printf("check %s: %s %s python3's json\n", c.name, rd.who, same ? "equals" : "DIFFERS FROM");
      ok &= same;
    }
    // The records and readers are released after the comparison, because the strings being
    // compared live in the readers' arenas.
    free(rj);
    free(sj);
    delete r;
    delete s;
    arena_destroy(arena);
  }
  return ok;
}

// ---- timing --------------------------------------------------------------------------------------

void BM_ours(benchmark::State& state, const Case* c) {
  Arena* arena = arena_create(MB(256), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  for (auto _ : state) {
    // Resetting first discards the previous iteration's record and strings, so memory use does not
    // grow with the number of iterations.
    arena_reset(arena);
    void* v = json_parse_n(c->doc().data(), (u32)c->doc().size(), c->type, &alloc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  // Counts bytes of JSON text, not of records, which gives the three readers a common measure.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->doc().size());
  arena_destroy(arena);
}

void BM_rapidjson(benchmark::State& state, const Case* c) {
  // The reader and the output record are made once, so the loop times the parse and the copy into
  // the record but not the large allocations.
  RapidReader* r = new RapidReader;
  void* out = calloc(1, c->size);
  for (auto _ : state) {
    if (!r->read(c->doc(), c->type, out)) state.SkipWithError("rapidjson parse failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->doc().size());
  free(out);
  delete r;
}

void BM_simdjson(benchmark::State& state, const Case* c) {
  SimdReader* s = new SimdReader;
  void* out = calloc(1, c->size);
  // The first iteration also makes the padded copy of the text; the following ones reuse it.
  for (auto _ : state) {
    if (!s->read(c->doc(), c->type, out)) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->doc().size());
  free(out);
  delete s;
}

// Bytes per second by benchmark name, stored by the reporter during the run and read by main
// afterwards.
std::map<std::string, double> g_rate;

// Keeps the usual console output and notes each throughput on the way. A run without a byte rate
// is passed on without being stored.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) g_rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs before any benchmark is registered. It also builds the three documents, so their
  // generation does not fall into a timed loop.
  if (!check_agreement()) {
    printf("a reader disagrees with python3's json: no timing\n");
    return 1;
  }
  for (const Case& c : k_cases) {
    // These names are the keys under which the rates are looked up below, so the prefixes must
    // stay the same in both places. The pointer to c stays valid because k_cases is static.
    benchmark::RegisterBenchmark((std::string("ours/") + c.name).c_str(), BM_ours, &c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("rapidjson/") + c.name).c_str(), BM_rapidjson, &c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("simdjson/") + c.name).c_str(), BM_simdjson, &c)->Unit(benchmark::kMillisecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("peers: RapidJSON reuses its memory pool and simdjson its parser across runs, as ours reuses its arena\n");
  for (const Case& c : k_cases) {
    // Looking up a benchmark that did not run, for instance because of a filter, yields 0. The
    // test below then leaves out the line instead of dividing by zero.
    double ours = g_rate[std::string("ours/") + c.name], rj = g_rate[std::string("rapidjson/") + c.name],
           sj = g_rate[std::string("simdjson/") + c.name];
    if (ours > 0 && rj > 0 && sj > 0)
      printf("%s (%.2f MB): ours %.0f MB/s, RapidJSON %.0f MB/s, simdjson %.0f MB/s; ratio to RapidJSON %.2f (goal >= 1.5), "
             "to simdjson %.2f (goal >= 0.5)\n",
             c.name, c.doc().size() / 1e6, ours / 1e6, rj / 1e6, sj / 1e6, ours / rj, ours / sj);
  }
  benchmark::Shutdown();
  return 0;
}
