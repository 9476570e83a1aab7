/*
 * Decodes a JSON value of any type, choosing the branch by its first character and recursing into
 * arrays and objects. The recursion shares one reader, so each branch must consume exactly its own
 * value, closing bracket included. enter and leave pair up around each container to keep the depth
 * count right.
 */
#include "types/any_value.hpp"

#include <string>
#include <utility>

namespace zelto {

void AnyValue::read(JsonReader& r, Json& out) {
  const int c = r.peek();
  switch (c) {
    case 'n':
      r.bump();
      r.literal("ull");
      out = nullptr;
      return;
    case 't':
      r.bump();
      r.literal("rue");
      out = true;
      return;
    case 'f':
      r.bump();
      r.literal("alse");
      out = false;
      return;
    case '"':
      out = std::string(r.string());
      return;
    case '[': {
      r.enter();
      r.bump();
      out = Json::array();
      bool first = true;
      while (r.next_element(first)) {
        Json e;
        read(r, e);
        out.push_back(std::move(e));
      }
      r.bump();
      r.leave();
      return;
    }
    case '{': {
      r.enter();
      r.bump();
      out = Json::object();
      bool first = true;
      std::string_view key;
      while (r.next_key(first, key)) {
        std::string name(key);  // the view dies with the next key read below
        r.colon();
        Json x;
        read(r, x);
        // Assignment lets a repeated key replace the earlier value: {"a":1,"a":2} leaves 2.
        out[std::move(name)] = std::move(x);
      }
      r.bump();
      r.leave();
      return;
    }
    case -1:
      r.fail_next("EOF while parsing a value");
    default:
      break;
  }
  if (c != '-' && (c < '0' || c > '9')) r.fail_next("expected value");
  const JsonNumber n = r.number();
  // Integers are stored as integers, since a double would round one such as 9007199254740993.
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: out = n.u; return;
    case JsonNumber::Kind::Negative: out = n.i; return;
    case JsonNumber::Kind::Float: break;
  }
  out = n.f;
}

}  // namespace zelto
