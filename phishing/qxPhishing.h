// qxPhishing: the phishing heuristics. The canonicalisation of a web address (percent escapes
// in PercentDecode.h; numeric entities, international labels and look-alike characters in
// TextHelpers.h), the brand and script tables (PhishingTables.h), regular-expression matching
// (RegExprCache.h) and the spoofing analysis that combines them (SpoofingAnalysis.h).
#pragma once

#include "phishing/PercentDecode.h"
#include "phishing/PhishingTables.h"
#include "phishing/RegExprCache.h"
#include "phishing/SpoofingAnalysis.h"
#include "phishing/TextHelpers.h"
