// The record types field by field, in declaration order: one table per type
// that the readers (record_reading.h) and the MessagePack encoder walk, so
// they cannot disagree on names, order or defaults.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cycle_record/cycle_record.h"

namespace kiv::cycle_record::schema {

// A field that is not required takes the struct's default when its key is
// missing (an optional one stays absent).
enum class Presence : bool { Required, Defaulted };

template <typename Struct, typename T>
struct Field {
  std::string_view name;
  T Struct::*member;
  Presence presence = Presence::Required;
};
template <typename Struct, typename T>
Field(std::string_view, T Struct::*) -> Field<Struct, T>;
template <typename Struct, typename T>
Field(std::string_view, T Struct::*, Presence) -> Field<Struct, T>;

constexpr auto kDefaulted = Presence::Defaulted;

// Per type: its fields as a tuple, what a refusal calls a whole record of
// the type, and how many values its array form needs at least.
template <typename Struct>
struct Schema;

template <>
struct Schema<ImageData> {
  static constexpr std::string_view expecting = "struct ImageData";
  static constexpr std::size_t min_array_length = 5;
  static constexpr auto fields = std::tuple{
      Field{"camera_name", &ImageData::camera_name},
      Field{"timestamp", &ImageData::timestamp},
      Field{"width", &ImageData::width},
      Field{"height", &ImageData::height},
      Field{"data", &ImageData::data},
  };
};

template <>
struct Schema<GuardResultData> {
  static constexpr std::string_view expecting = "struct GuardResultData";
  static constexpr std::size_t min_array_length = 12;  // only `metadata` may be left off
  static constexpr auto fields = std::tuple{
      Field{"cycle_id", &GuardResultData::cycle_id},
      Field{"timestamp", &GuardResultData::timestamp},
      Field{"guard_name", &GuardResultData::guard_name},
      Field{"event_class", &GuardResultData::event_class, kDefaulted},
      Field{"layer", &GuardResultData::layer},
      Field{"decision", &GuardResultData::decision},
      Field{"decision_name", &GuardResultData::decision_name},
      Field{"reason", &GuardResultData::reason},
      Field{"latency_ms", &GuardResultData::latency_ms, kDefaulted},
      Field{"is_violation", &GuardResultData::is_violation},
      Field{"is_clamp", &GuardResultData::is_clamp},
      Field{"fault_source", &GuardResultData::fault_source, kDefaulted},
      Field{"metadata", &GuardResultData::metadata, kDefaulted},
  };
};

template <>
struct Schema<CycleRecordData> {
  static constexpr std::string_view expecting = "struct CycleRecordData";
  static constexpr std::size_t min_array_length = 25;  // through `image_data`
  static constexpr auto fields = std::tuple{
      Field{"cycle_id", &CycleRecordData::cycle_id},
      Field{"obs_timestamp", &CycleRecordData::obs_timestamp},
      Field{"has_violation", &CycleRecordData::has_violation},
      Field{"has_clamp", &CycleRecordData::has_clamp},
      Field{"violated_layer_mask", &CycleRecordData::violated_layer_mask},
      Field{"clamped_layer_mask", &CycleRecordData::clamped_layer_mask},
      Field{"active_task", &CycleRecordData::active_task, kDefaulted},
      Field{"active_boundaries", &CycleRecordData::active_boundaries},
      Field{"active_cameras", &CycleRecordData::active_cameras, kDefaulted},
      Field{"obs_joint_positions", &CycleRecordData::obs_joint_positions},
      Field{"obs_channels", &CycleRecordData::obs_channels},
      Field{"action_positions", &CycleRecordData::action_positions},
      Field{"action_velocities", &CycleRecordData::action_velocities, kDefaulted},
      Field{"validated_positions", &CycleRecordData::validated_positions, kDefaulted},
      Field{"validated_velocities", &CycleRecordData::validated_velocities, kDefaulted},
      Field{"was_clamped", &CycleRecordData::was_clamped},
      Field{"fallback_triggered", &CycleRecordData::fallback_triggered, kDefaulted},
      Field{"active_context", &CycleRecordData::active_context, kDefaulted},
      Field{"context_severity", &CycleRecordData::context_severity, kDefaulted},
      Field{"context_event", &CycleRecordData::context_event, kDefaulted},
      Field{"guard_results", &CycleRecordData::guard_results},
      Field{"latency_stages", &CycleRecordData::latency_stages},
      Field{"latency_layers", &CycleRecordData::latency_layers},
      Field{"latency_guards", &CycleRecordData::latency_guards},
      Field{"image_data", &CycleRecordData::image_data},
      Field{"config_version", &CycleRecordData::config_version, kDefaulted},
      Field{"failure_type", &CycleRecordData::failure_type, kDefaulted},
      Field{"failure_guard_names", &CycleRecordData::failure_guard_names, kDefaulted},
      Field{"failure_layers", &CycleRecordData::failure_layers, kDefaulted},
      Field{"failure_decisions", &CycleRecordData::failure_decisions, kDefaulted},
      Field{"failure_reasons", &CycleRecordData::failure_reasons, kDefaulted},
      Field{"failure_tuple", &CycleRecordData::failure_tuple, kDefaulted},
  };
};

template <typename Struct>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_const_t<decltype(Schema<Struct>::fields)>>;

// Names and presence by position, for lookups at run time.
template <typename Struct>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.name...}; },
    Schema<Struct>::fields);
template <typename Struct>
inline constexpr auto kFieldPresence = std::apply(
    [](const auto&... field) { return std::array<Presence, sizeof...(field)>{field.presence...}; },
    Schema<Struct>::fields);

// Calls fn(field) for every field in declaration order.
template <typename Struct, typename Fn>
void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, Schema<Struct>::fields);
}

}  // namespace kiv::cycle_record::schema
