// Reflection helpers for schema tests: declared defaults, filling every field,
// and decode-then-encode round trips. Header-only; include from tests only.
#ifndef ORVO_TESTING_SCHEMA_H_
#define ORVO_TESTING_SCHEMA_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/message.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "testing/wire.h"

namespace orvo {
namespace testing {

// A field name and its value as the text format prints it: 50, 1, true,
// SUBSCRIBED, "en" (strings keep their quotes).
struct FieldText {
  const char* field;
  const char* text;
};

inline std::string ReadText(const google::protobuf::Message& message,
                            const google::protobuf::FieldDescriptor* field) {
  std::string text;
  google::protobuf::TextFormat::PrintFieldValueToString(message, field, -1,
                                                        &text);
  return text;
}

inline std::string ReadText(const google::protobuf::Message& message,
                            const std::string& field) {
  const google::protobuf::FieldDescriptor* f =
      message.GetDescriptor()->FindFieldByName(field);
  return f ? ReadText(message, f) : "<no field " + field + ">";
}

// Checks that exactly the fields of `expected` declare a default, that
// `message` reads each of them with presence off, and that no other field is
// present or holds list elements.
inline void ExpectDeclaredDefaults(const google::protobuf::Message& message,
                                   const std::vector<FieldText>& expected) {
  const google::protobuf::Descriptor* d = message.GetDescriptor();
  const google::protobuf::Reflection* r = message.GetReflection();
  std::map<std::string, std::string> wanted;
  for (const FieldText& e : expected) {
    EXPECT_TRUE(wanted.emplace(e.field, e.text).second) << "twice: " << e.field;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      EXPECT_EQ(r->FieldSize(message, f), 0) << f->full_name();
      continue;
    }
    EXPECT_FALSE(r->HasField(message, f)) << f->full_name();
    auto it = wanted.find(f->name());
    if (it == wanted.end()) {
      EXPECT_FALSE(f->has_default_value()) << "undeclared default in table: "
                                           << f->full_name();
      continue;
    }
    EXPECT_TRUE(f->has_default_value()) << f->full_name();
    EXPECT_EQ(ReadText(message, f), it->second) << f->full_name();
    wanted.erase(it);
  }
  for (const auto& left : wanted) {
    ADD_FAILURE() << "no field " << left.first << " in " << d->full_name();
  }
}

// Gives every field of `message` presence (singular) or one element
// (repeated), with a value other than the field's default where one exists.
inline void FillEveryField(google::protobuf::Message* message) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* d = message->GetDescriptor();
  const google::protobuf::Reflection* r = message->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        rep ? r->AddInt32(message, f, 7)
            : r->SetInt32(message, f, f->default_value_int32() == 7 ? 8 : 7);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        rep ? r->AddInt64(message, f, 7)
            : r->SetInt64(message, f, f->default_value_int64() == 7 ? 8 : 7);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        rep ? r->AddUInt32(message, f, 7)
            : r->SetUInt32(message, f, f->default_value_uint32() == 7 ? 8 : 7);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        rep ? r->AddUInt64(message, f, 7)
            : r->SetUInt64(message, f, f->default_value_uint64() == 7 ? 8 : 7);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        rep ? r->AddFloat(message, f, 7.5f)
            : r->SetFloat(message, f, f->default_value_float() + 7.5f);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        rep ? r->AddDouble(message, f, 7.5)
            : r->SetDouble(message, f, f->default_value_double() + 7.5);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        rep ? r->AddBool(message, f, true)
            : r->SetBool(message, f, !f->default_value_bool());
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        rep ? r->AddString(message, f, "filled")
            : r->SetString(message, f, "filled");
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const google::protobuf::EnumDescriptor* e = f->enum_type();
        const google::protobuf::EnumValueDescriptor* v = e->value(0);
        if (!rep && v == f->default_value_enum() && e->value_count() > 1) {
          v = e->value(1);
        }
        rep ? r->AddEnum(message, f, v) : r->SetEnum(message, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        rep ? r->AddMessage(message, f) : r->MutableMessage(message, f);
        break;
    }
  }
}

// Decodes `bytes` (partial: required fields may be missing) into a new
// message of the prototype's type.
inline std::unique_ptr<google::protobuf::Message> Decode(
    const google::protobuf::Message& prototype, const std::string& bytes) {
  std::unique_ptr<google::protobuf::Message> m(prototype.New());
  EXPECT_TRUE(m->ParsePartialFromString(bytes))
      << prototype.GetTypeName() << " rejects its input";
  return m;
}

inline int UnknownFieldCount(const google::protobuf::Message& message) {
  return message.GetReflection()->GetUnknownFields(message).field_count();
}

// Runs ExpectDeclaredDefaults on every message of `file`, on its default
// instance, on a new message and on one cleared after FillEveryField. A
// message missing from `defaults` must declare none.
inline void ExpectFileDefaults(
    const google::protobuf::FileDescriptor* file,
    const std::map<std::string, std::vector<FieldText>>& defaults) {
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    auto it = defaults.find(d->name());
    const std::vector<FieldText> expected =
        it == defaults.end() ? std::vector<FieldText>() : it->second;
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ExpectDeclaredDefaults(*prototype, expected);
    std::unique_ptr<google::protobuf::Message> m(prototype->New());
    ExpectDeclaredDefaults(*m, expected);
    EXPECT_EQ(m->ByteSizeLong(), 0u);
    FillEveryField(m.get());
    EXPECT_NE(m->ByteSizeLong(), 0u);
    m->Clear();
    ExpectDeclaredDefaults(*m, expected);
    EXPECT_EQ(m->ByteSizeLong(), 0u);
  }
}

// One decode-then-encode case: `in` decoded into a new message of the
// prototype's type encodes as `out` (hex), keeps `unknown` unknown fields,
// and reads `read` with presence `present`.
struct DecodeCase {
  const char* what;
  const google::protobuf::Message& prototype;
  std::string in;
  const char* out;
  int unknown;
  FieldText read;
  bool present;
};

inline void ExpectDecodeThenEncode(const DecodeCase& c) {
  SCOPED_TRACE(c.what);
  std::unique_ptr<google::protobuf::Message> m = Decode(c.prototype, c.in);
  EXPECT_EQ(Hex(m->SerializePartialAsString()), c.out);
  EXPECT_EQ(UnknownFieldCount(*m), c.unknown);
  const google::protobuf::FieldDescriptor* f =
      m->GetDescriptor()->FindFieldByName(c.read.field);
  ASSERT_NE(f, nullptr) << c.read.field;
  EXPECT_EQ(ReadText(*m, f), c.read.text);
  EXPECT_EQ(m->GetReflection()->HasField(*m, f), c.present);
}

inline std::vector<std::string> Imports(
    const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->dependency_count(); ++i) {
    names.push_back(file->dependency(i)->name());
  }
  return names;
}

// Names of `file`'s top-level messages, in declaration order.
inline std::vector<std::string> TopLevelMessages(
    const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    names.push_back(file->message_type(i)->name());
  }
  return names;
}

inline std::vector<int> ReservedNumbers(const google::protobuf::Descriptor* d) {
  std::vector<int> numbers;
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end;
         ++n) {
      numbers.push_back(n);
    }
  }
  return numbers;
}

inline void AddWithNested(
    const google::protobuf::Descriptor* d,
    std::vector<const google::protobuf::Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) {
    AddWithNested(d->nested_type(i), out);
  }
}

// Every message type of `file`, nested ones included, in declaration order,
// each just before the types nested in it.
inline std::vector<const google::protobuf::Descriptor*> AllMessages(
    const google::protobuf::FileDescriptor* file) {
  std::vector<const google::protobuf::Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    AddWithNested(file->message_type(i), &out);
  }
  return out;
}

// Full names of the fields of `file`'s messages marked deprecated.
inline std::set<std::string> DeprecatedFields(
    const google::protobuf::FileDescriptor* file) {
  std::set<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = file->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      if (d->field(f)->options().deprecated()) {
        names.insert(d->field(f)->full_name());
      }
    }
  }
  return names;
}

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_SCHEMA_H_
