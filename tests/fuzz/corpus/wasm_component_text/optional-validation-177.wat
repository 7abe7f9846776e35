(component (import "i" (instance $i optional (export "t" (type (sub resource)))))
    (alias export $i "t" (type $t))
    (import "f" (func (param "x" (own $t)))))
