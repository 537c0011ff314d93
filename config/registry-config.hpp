#pragma once
// The registry role's section of the configuration document: the external registry's base
// URL, the callback address on which the role takes change notices, the confgen program and
// the stats file. Built once per load by the Settings constructor and shared by pointer with
// the registry role; it never changes. The statistics kept in the stats file belong to the
// registry role.
#include <string>

#include <nlohmann/json.hpp>

#include "network/url.hpp"

class RegistryConfig {
public:
    // Builds the section from the whole document. Throws "is off" when the document has no
    // "registry" member, "invalid callback URL" when "/registry/callback_url" does not parse,
    // and the JSON library's error for a missing or mistyped key.
    explicit RegistryConfig(const nlohmann::json& document);
    RegistryConfig(const RegistryConfig&) = delete;
    RegistryConfig& operator=(const RegistryConfig&) = delete;

    std::string url;             // base of every call to the registry
    framework::Url callback_url; // where the role listens and what it announces
    std::string confgen;         // the program run for each deployment unit
    std::string stats;           // the stats file, one plain path for reading and writing
};
