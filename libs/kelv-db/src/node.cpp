/*
 * Builds the record of a node and turns it into a database value. Creation copies the node's
 * identity, addresses and runtime configuration, blanking secret values in that copy. The
 * conversion then writes the record field by field and leaves out optional ones that are unset.
 */
#include "kelv-db/app_db.h"
#include "kelv-runtime-conf/listing.h"

namespace kelv::db {

namespace {

// Secret options keep their source but never their value.
void blank_secrets(nlohmann::ordered_json& j) {
  if (!j.is_object()) return;
  for (auto& [key, value] : j.items()) {
    if ((key == "app_db_password" || key == "node_db_password" || key == "api_key" || key == "api_secret" ||
         key == "access_key") &&
        value.is_object() && value.contains("value"))
      value["value"] = "";
    else
      blank_secrets(value);
  }
}

}  // namespace

Node Node::create(const NodeUuid& node_id, std::string_view node_version, std::string_view region,
                  const kelv::runtime_conf::TrackedRuntimeConfig& configuration, std::optional<std::string> ip_addr,
                  std::vector<IpAddrSet> ip_addresses) {
  Node n;
  n.node_id = node_id.to_string();
  docdb::Uuid key;
  const auto& bytes = node_id.bytes();
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  // The record key holds the UUID's raw bytes, while node_id keeps the same UUID as text.
  n.id = docdb::RecordId{"node", key};
  n.node_version = std::string(node_version);
  n.region = std::string(region);
  n.status = NodeStatus::Active;
  n.configuration = kelv::runtime_conf::node_configuration_record(configuration);
  // Must happen before the record is returned: to_value writes the configuration as it stands.
  blank_secrets(n.configuration);
  n.ip_addr = std::move(ip_addr);
  n.ip_addresses = std::move(ip_addresses);
  return n;
}

docdb::Value Node::to_value() const {
  docdb::Object o;
  o["id"] = docdb::Value(id);
  o["node_version"] = docdb::Value(node_version);
  o["region"] = docdb::Value(region);
  o["node_id"] = docdb::Value(node_id);
  o["status"] = docdb::Value(status == NodeStatus::Active ? "Active" : "Inactive");
  // The tree passes through text to change JSON type; if the conversion to a database value fails,
  // an empty object is stored.
  o["configuration"] =
      docdb::Value::from_json(nlohmann::json::parse(configuration.dump())).value_or(docdb::Value(docdb::Object{}));
  if (ip_addr) o["ip_addr"] = docdb::Value(*ip_addr);
  docdb::Array addresses;
  for (const auto& a : ip_addresses)
    addresses.push_back(docdb::Value(docdb::Object{{"name", a.name}, {"addr", a.addr}}));
  // Written even without addresses, as an empty array, whereas an unset ip_addr leaves no field.
  o["ip_addresses"] = docdb::Value(std::move(addresses));
  if (time) o["time"] = docdb::Value(docdb::Object{{"created", time->created}, {"updated", time->updated}});
  return docdb::Value(std::move(o));
}

}  // namespace kelv::db
