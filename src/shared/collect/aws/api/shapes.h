// The response shapes of the AWS operations this program calls, read from the committed table
// shapes.inc (generated from botocore's service models by gen_shapes.py), and the decoders that
// turn a response (EC2 or Query XML, JSON 1.0/1.1) into a JSON tree keyed by the SDK's member
// names: every member of a structure present, null when the response lacks it; a list the
// response carried as an array even when empty; times as RFC 3339 in UTC with the fraction
// only when it is not zero. The table is parsed once; everything is read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace kavet::awsapi {

enum class ShapeKind {
  kStructure, kList, kFlatList, kMap, kString, kInteger, kLong, kFloat, kDouble, kBoolean,
  kTimestamp, kBlob,
};

struct ShapeMember {
  std::string Name;      // the SDK's member name (the JSON key)
  std::string Location;  // the XML element name
  std::string Target;
};

struct Shape {
  std::string Name;
  ShapeKind Kind = ShapeKind::kString;
  std::vector<ShapeMember> Members;  // structures, in model order
  std::string ItemLocation;          // lists and maps: the element of one entry
  std::string ItemTarget;            // lists: the entry's shape; maps: the value's shape
  std::string KeyTarget;             // maps
};

struct ServiceShapes {
  std::string Service;                         // "ec2", "ssm", "monitoring", "sts"
  std::map<std::string, std::string> Outputs;  // operation -> output shape
  std::map<std::string, Shape> Shapes;

  // The shape of that name; aborts on a name the table lacks (a broken table).
  const Shape& Get(const std::string& name) const;
};

// The table of one service; nullptr for a service not in it.
const ServiceShapes* ShapesOf(std::string_view service);
// The raw committed table text.
std::string_view ShapeTableText();

// An XML element of shape `s` as a JSON tree.
JsonValue DecodeXML(const ServiceShapes& svc, const Shape& s, const pugi::xml_node& node);
// A JSON protocol value of shape `s` (timestamps as epoch seconds) as a JSON tree.
JsonValue DecodeJSONValue(const ServiceShapes& svc, const Shape& s, const JsonValue& v);

// RFC 3339 in UTC with the fraction trimmed of trailing zeros (none when zero).
std::string FormatAWSTime(int64_t unixNanos);

}  // namespace kavet::awsapi
