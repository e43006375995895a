/*
 * Ties each configuration record to its JSON keys through one table per type, from which the
 * generic record reader and writer work. The tables refer to each other only through member types:
 * the document's table names the server, ingress and mapping members, whose own tables supply the
 * nested keys. The key strings are the stored format, so a C++ member can be renamed freely, but a
 * changed key no longer matches existing documents. A new member needs an entry here to be part of
 * the JSON.
 */
#include "config/config_json.h"

namespace kestrune::config {

using json::field;
using json::Omit;

// The unnamed tag argument only selects the overload by record type, so no record object is needed
// to get its table. The table is static and therefore outlives the call.
json::Fields<RevokedSession> recordFields(std::type_identity<RevokedSession>) {
  static constexpr json::Field<RevokedSession> fields[] = {
      field<&RevokedSession::ID>("id"),
      field<&RevokedSession::Expires>("expires"),
  };
  return fields;
}

// The members marked WhenEmpty all default to empty in the struct, so leaving them out loses
// nothing when reading starts from a default record. An omitted time zone means the machine's
// zone, not the one a new document gets.
json::Fields<ServerConfig> recordFields(std::type_identity<ServerConfig>) {
  static constexpr json::Field<ServerConfig> fields[] = {
      field<&ServerConfig::Listen>("listen"),
      field<&ServerConfig::AdminUsername>("admin_username"),
      field<&ServerConfig::AdminPasswordHash>("admin_password_hash"),
      field<&ServerConfig::SessionSecret>("session_secret"),
      field<&ServerConfig::TimeZone>("time_zone", Omit::WhenEmpty),
      field<&ServerConfig::MetricsToken>("metrics_token", Omit::WhenEmpty),
      field<&ServerConfig::TrustedProxies>("trusted_proxies", Omit::WhenEmpty),
      field<&ServerConfig::RevokedSessions>("revoked_sessions", Omit::WhenEmpty),
      field<&ServerConfig::TLSCertFile>("tls_cert_file", Omit::WhenEmpty),
      field<&ServerConfig::TLSKeyFile>("tls_key_file", Omit::WhenEmpty),
  };
  return fields;
}

json::Fields<DiveraConfig> recordFields(std::type_identity<DiveraConfig>) {
  static constexpr json::Field<DiveraConfig> fields[] = {
      field<&DiveraConfig::BaseURL>("base_url"),         field<&DiveraConfig::AccessKey>("access_key"),
      field<&DiveraConfig::UCR>("ucr", Omit::WhenEmpty), field<&DiveraConfig::TimeoutS>("timeout_seconds"),
      field<&DiveraConfig::DryRun>("dry_run"),
  };
  return fields;
}

// The three token lists carry no omit rule because their absence is written as null. Unmatched may
// be dropped, since "" already means the same as "error".
json::Fields<IngressConfig> recordFields(std::type_identity<IngressConfig>) {
  static constexpr json::Field<IngressConfig> fields[] = {
      field<&IngressConfig::AllowUnauthenticated>("allow_unauthenticated"),
      field<&IngressConfig::NtfyTokens>("ntfy_tokens"),
      field<&IngressConfig::WebhookTokens>("webhook_tokens"),
      field<&IngressConfig::GotifyTokens>("gotify_tokens"),
      field<&IngressConfig::Unmatched>("unmatched", Omit::WhenEmpty),
  };
  return fields;
}

// All three are written even when false or 0. Their defaults are true, 30 and 100000, so a dropped
// "enabled": false would read back as true from a default record.
json::Fields<JournalConfig> recordFields(std::type_identity<JournalConfig>) {
  static constexpr json::Field<JournalConfig> fields[] = {
      field<&JournalConfig::Enabled>("enabled"),
      field<&JournalConfig::RetentionDays>("retention_days"),
      field<&JournalConfig::MaxEntries>("max_entries"),
  };
  return fields;
}

// The optional rules are left out when empty, which keeps a mapping without them short. The send
// flags and the notification type are written even when false or 0, so a stored mapping spells out
// how it notifies.
json::Fields<Mapping> recordFields(std::type_identity<Mapping>) {
  static constexpr json::Field<Mapping> fields[] = {
      field<&Mapping::ID>("id"),
      field<&Mapping::Name>("name"),
      field<&Mapping::Enabled>("enabled"),
      field<&Mapping::Source>("source"),
      field<&Mapping::ChannelRegex>("channel_regex", Omit::WhenEmpty),
      field<&Mapping::TitleRegex>("title_regex", Omit::WhenEmpty),
      field<&Mapping::MessageRegex>("message_regex", Omit::WhenEmpty),
      field<&Mapping::MinPriority>("min_priority", Omit::WhenEmpty),
      field<&Mapping::Target>("target"),
      field<&Mapping::TitleTemplate>("title_template"),
      field<&Mapping::TextTemplate>("text_template"),
      field<&Mapping::AddressTemplate>("address_template", Omit::WhenEmpty),
      field<&Mapping::NotificationType>("notification_type"),
      field<&Mapping::Clusters>("clusters", Omit::WhenEmpty),
      field<&Mapping::ClusterRoutes>("cluster_routes", Omit::WhenEmpty),
      field<&Mapping::Groups>("groups", Omit::WhenEmpty),
      field<&Mapping::Users>("users", Omit::WhenEmpty),
      field<&Mapping::Vehicles>("vehicles", Omit::WhenEmpty),
      field<&Mapping::SendPush>("send_push"),
      field<&Mapping::SendSMS>("send_sms"),
      field<&Mapping::SendCall>("send_call"),
      field<&Mapping::SendMail>("send_mail"),
      field<&Mapping::SendPager>("send_pager"),
      field<&Mapping::PrivateMode>("private_mode"),
      field<&Mapping::Extra>("extra", Omit::WhenEmpty),
      field<&Mapping::ConditionTemplate>("condition_template", Omit::WhenEmpty),
      field<&Mapping::KeyTemplate>("key_template", Omit::WhenEmpty),
      field<&Mapping::RepeatS>("repeat_seconds", Omit::WhenEmpty),
      field<&Mapping::MaxPerHour>("max_per_hour", Omit::WhenEmpty),
      field<&Mapping::ForeignIDTemplate>("foreign_id_template", Omit::WhenEmpty),
  };
  return fields;
}

// Journal is dropped when absent so that a document without one does not gain the key on saving;
// Mappings has no such rule and becomes null.
json::Fields<Config> recordFields(std::type_identity<Config>) {
  static constexpr json::Field<Config> fields[] = {
      field<&Config::Version>("version"),   field<&Config::Server>("server"),
      field<&Config::Divera>("divera"),     field<&Config::Ingress>("ingress"),
      field<&Config::Mappings>("mappings"), field<&Config::Journal>("journal", Omit::WhenEmpty),
  };
  return fields;
}

// Neither fills in defaults nor applies the document's rules; a caller that needs them runs
// normalize and Validate on the result.
base::Result<Config> readConfig(std::string_view text) {
  return json::readRecord<Config>(text);
}

// Writes the record as it stands, so settings still empty are not filled in on the way out.
std::string writeConfig(const Config& cfg, json::Layout layout) {
  return json::writeRecord(cfg, layout);
}

}  // namespace kestrune::config
