// Preloaded with `node --import` into the npm servers the tests start: every
// listen on a port without a host binds 127.0.0.1 (not all interfaces), still
// synchronously, so server.address() works right after listen(). With
// ZUV_LISTEN_PORT_FILE set, the first bound port is written to that file.
import net from "node:net";
import fs from "node:fs";

const listen2 = net.Server.prototype._listen2;
let reported = false;

net.Server.prototype._listen2 = function (address, port, addressType, backlog, fd, flags) {
  const anyHost = address === null || address === undefined || address === "::" || address === "0.0.0.0";
  if (fd == null && typeof port === "number" && port >= 0 && anyHost) {
    address = "127.0.0.1";
    addressType = 4;
  }
  const result = listen2.call(this, address, port, addressType, backlog, fd, flags);
  const file = process.env.ZUV_LISTEN_PORT_FILE;
  if (file && !reported && this.address() && typeof this.address() === "object") {
    reported = true;
    fs.writeFileSync(file + ".tmp", String(this.address().port));
    fs.renameSync(file + ".tmp", file);
  }
  return result;
};
