// The one JSON codec of the system and its forgiving typed readers. Party lines and page
// messages are written by Encode (keys in byte order, no white space, no HTML escaping) and read
// by Decode; every field read from a received message goes through a typed reader, which reads
// numbers, booleans and texts the way the phone app reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "wire/value.h"

namespace palimbrosa::wire {

// The object as JSON text; "{}" when it cannot be encoded (a NaN or infinite float anywhere).
std::string Encode(const Object& o);
// Any value as JSON text; nullopt when it cannot be encoded.
std::optional<std::string> EncodeValue(const Value& v);
// The text as one JSON string literal, quotes included; "\"\"" when it cannot be encoded.
std::string Quote(std::string_view s);

// One JSON value from the start of the text (what follows it is not looked at), normalised.
// Errors: the parser's syntax error, "wire: not a JSON object", "wire: not a JSON array".
base::Result<Object> Decode(std::string_view text);
base::Result<List> DecodeArray(std::string_view text);

// Typed readers: nullopt where the reading is not usable.
std::optional<std::string> toString(const Value& v);
std::optional<double> toFloat(const Value& v);
std::optional<int64_t> toInt64(const Value& v);
std::optional<int32_t> toInt(const Value& v);
std::optional<bool> toBool(const Value& v);

// Element i of a list, or the default when i is outside it or the reading is not usable.
std::string ArrString(const List& l, int64_t i, std::string_view def);
int32_t ArrInt(const List& l, int64_t i, int32_t def);
int64_t ArrInt64(const List& l, int64_t i, int64_t def);
const Object* ArrObject(const List& l, int64_t i);

// Fields of an object. A missing object (nullptr) reads as an object with no keys.
bool Has(const Object* o, std::string_view key);
bool IsNull(const Object* o, std::string_view key);
std::string OptString(const Object* o, std::string_view key, std::string_view def);
int32_t OptInt(const Object* o, std::string_view key, int32_t def);
int64_t OptInt64(const Object* o, std::string_view key, int64_t def);
double OptFloat(const Object* o, std::string_view key, double def);
bool OptBool(const Object* o, std::string_view key, bool def);
const Object* OptObject(const Object* o, std::string_view key);
const List* OptArray(const Object* o, std::string_view key);

// For writers of optional ids and addresses: the text, or null when it is empty.
Value nullable(std::string_view s);

}  // namespace palimbrosa::wire
