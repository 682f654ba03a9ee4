#pragma once
// Every fake an engine test may need, in one include.

#include "fake_autostart.hpp"
#include "fake_controller_client.hpp"
#include "fake_helper_client.hpp"
#include "fake_http.hpp"
#include "fake_network_source.hpp"
#include "fake_system_proxy.hpp"
#include "recording_app_port.hpp"
#include "recording_log.hpp"
#include "temp_dir.hpp"
#include "virtual_runtime.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/platform/credential_store_fake.hpp"
#include "tovan/platform/data_protection_fake.hpp"
#include "tovan/platform/random_scripted.hpp"
