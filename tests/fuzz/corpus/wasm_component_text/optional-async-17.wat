(component (import "t" (type $t (sub optional resource)))
    (import "f" (func async (result (stream (own $t))))))
