-- wrk: every request posts one batch of N realistic telematics records (the
-- storage benchmark's record), as the platform's HTTP stream does. N is the
-- script argument (1000 when not given): wrk ... -s http_batch.lua URL -- N. With one
-- connection wrk waits for each reply before the next batch, as the platform does. The body is built once
-- per thread so that wrk sends prebuilt bytes.
local record = '{"battery.level":87,"battery.voltage":4.105,"can.engine.rpm":1450,"can.fuel.level":63.2,' ..
    '"channel.id":1234,"device.id":567890,"device.name":"truck-042","device.type.id":12,' ..
    '"engine.ignition.status":true,"external.powersource.voltage":27.61,"gnss.hdop":0.8,' ..
    '"gsm.mcc":226,"gsm.mnc":10,"gsm.signal.level":87,"ident":"352625691234567",' ..
    '"movement.status":true,"peer":"203.0.113.7:40112","position.altitude":212,' ..
    '"position.direction":175,"position.latitude":47.158472,"position.longitude":27.601442,' ..
    '"position.satellites":12,"position.speed":54,"position.valid":true,"protocol.id":14,' ..
    '"server.timestamp":1700000000.123456,"timestamp":1700000000,"vehicle.mileage":123456.7}'
local req

function init(args)
    local n = tonumber(args[1] or "1000")
    local parts = {}
    for i = 1, n do parts[i] = record end
    req = wrk.format("POST", nil, {["Content-Type"] = "application/json"}, "[" .. table.concat(parts, ",") .. "]")
end

function request()
    return req
end
