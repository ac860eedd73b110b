// What the engine says about DNSSEC validation outside a check.
#pragma once

#include <vector>

#include "Quorvane/config/rule.h"

// Warns once, one line per rule, of every enabled rule that resolves through
// a server or pool with local DNSSEC validation while no trust anchor
// ("root.key") is found: each answer it validates would be dropped. Called
// whenever a configuration is loaded (start, service start, import), since
// only the Rule dialog says so otherwise.
void WarnValidatingRulesWithoutTrustAnchor(const std::vector<CRule>& rules);
