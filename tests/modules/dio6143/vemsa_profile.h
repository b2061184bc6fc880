/*
 * Gives access to one shared host profile, refilled on each call.
 */
#pragma once
#include "modhost_profile.h"

const modhost_profile &vemsa_build_profile();
