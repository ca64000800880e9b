-- wrk: every request is a POST of one batch of 1000 telematics records (the
-- storage benchmark's record), as a platform's stream sends them; with one
-- connection wrk waits for each reply before the next batch, as the
-- platform does. The body is built once, so wrk sends prebuilt bytes.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local record = '{"battery.level":87,"battery.voltage":4.105,"can.engine.rpm":1450,"can.fuel.level":63.2,' ..
    '"channel.id":1234,"device.id":567890,"device.name":"truck-042","device.type.id":12,' ..
    '"engine.ignition.status":true,"external.powersource.voltage":27.61,"gnss.hdop":0.8,' ..
    '"gsm.mcc":226,"gsm.mnc":10,"gsm.signal.level":87,"ident":"352625691234567",' ..
    '"movement.status":true,"peer":"203.0.113.7:40112","position.altitude":212,' ..
    '"position.direction":175,"position.latitude":47.158472,"position.longitude":27.601442,' ..
    '"position.satellites":12,"position.speed":54,"position.valid":true,"protocol.id":14,' ..
    '"server.timestamp":1700000000.123456,"timestamp":1700000000,"vehicle.mileage":123456.7}'
local records = {}
for i = 1, 1000 do records[i] = record end
wrk.body = "[" .. table.concat(records, ",") .. "]"
