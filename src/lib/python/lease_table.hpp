// The receipts one KeltoClient object has handed out for leased jobs. The
// queue methods give it its contents; the client object only creates it.
#pragma once

namespace kelto::py {

class LeaseTable {};

}  // namespace kelto::py
