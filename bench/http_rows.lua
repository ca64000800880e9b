-- wrk: every request is a POST of one realistic telematics record, as a
-- tracker reporting one position at a time would send it.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local counter = 0
request = function()
    counter = counter + 1
    local body = string.format(
        '[{"ident":"bench-%d","timestamp":1734268800.%06d,"position.latitude":40.416775,' ..
        '"position.longitude":-3.703790,"position.altitude":657,"position.speed":%d,' ..
        '"position.direction":182,"position.satellites":11,"position.valid":true,' ..
        '"engine.ignition.status":true,"battery.voltage":12.604,"external.powersource.voltage":27.81,' ..
        '"gsm.signal.level":78,"device.name":"truck \\"north\\" 7","din":3,"channel.id":1234}]',
        counter, counter % 1000000, counter % 120)
    return wrk.format(nil, nil, nil, body)
end
