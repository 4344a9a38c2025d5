// Renders a message's declared fields as one line each, in declaration
// order, so that a schema test compares a whole message against a table:
//   "3 required .kesta.ds.Permission.Type type"
//   "5 optional bool open_kesta =false deprecated"
//   "3 oneof:person_info .kesta.ds.Permission primary_person"
// Header-only; include from tests only.
#ifndef ORVO_TESTING_FIELD_SHAPE_H_
#define ORVO_TESTING_FIELD_SHAPE_H_

#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"

namespace orvo {
namespace testing {

// Renders an explicit default as the text after "=": enum value name, string in double quotes
// without escaping, bool as true or false, integers in decimal; float, double and any other type
// give "?".
inline std::string DefaultText(const google::protobuf::FieldDescriptor* f) {
  using google::protobuf::FieldDescriptor;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_ENUM:
      return f->default_value_enum()->name();
    case FieldDescriptor::CPPTYPE_STRING:
      return "\"" + f->default_value_string() + "\"";
    case FieldDescriptor::CPPTYPE_BOOL:
      return f->default_value_bool() ? "true" : "false";
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(f->default_value_int32());
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(f->default_value_int64());
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(f->default_value_uint32());
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(f->default_value_uint64());
    default:
      return "?";
  }
}

// Label precedence is oneof, required, repeated, optional; real_containing_oneof skips the
// synthetic oneof of a proto3 optional field, so such a field prints as optional.
inline std::string FieldShape(const google::protobuf::FieldDescriptor* f) {
  using google::protobuf::FieldDescriptor;
  std::string line = std::to_string(f->number()) + " ";
  if (f->real_containing_oneof() != nullptr) {
    line += "oneof:" + f->real_containing_oneof()->name();
  } else if (f->is_required()) {
    line += "required";
  } else if (f->is_repeated()) {
    line += "repeated";
  } else {
    line += "optional";
  }
  line += " ";
  // Message and enum types print as a dot plus the full name, e.g. ".kesta.ds.Permission"; scalars
  // use type_name(), e.g. "bool".
  if (f->message_type() != nullptr) {
    line += "." + f->message_type()->full_name();
  } else if (f->enum_type() != nullptr) {
    line += "." + f->enum_type()->full_name();
  } else {
    line += f->type_name();
  }
  line += " " + f->name();
  // Suffixes always come in this order, so a table row must list them the same way.
  if (f->has_default_value()) line += " =" + DefaultText(f);
  if (f->options().deprecated()) line += " deprecated";
  if (f->is_packed()) line += " packed";
  return line;
}

inline std::vector<std::string> FieldShapes(
    const google::protobuf::Descriptor* message) {
  std::vector<std::string> out;
  // field(i) follows declaration order, not field-number order, so rows stay in the order of the
  // .proto file.
  for (int i = 0; i < message->field_count(); ++i) {
    out.push_back(FieldShape(message->field(i)));
  }
  return out;
}

// "NAME=number" per value, in declaration order.
inline std::vector<std::string> EnumRows(
    const google::protobuf::EnumDescriptor* e) {
  std::vector<std::string> out;
  for (int i = 0; i < e->value_count(); ++i) {
    out.push_back(e->value(i)->name() + "=" +
                  std::to_string(e->value(i)->number()));
  }
  return out;
}

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_FIELD_SHAPE_H_
