#pragma once
// The upload services table `pellimore` installs with qx_host_install_services.
#include "engine/host/host_seams.h"

const QxServicesOps* entry_services_ops(void);
