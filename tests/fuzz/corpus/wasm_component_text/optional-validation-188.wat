(component (import "i" (instance $i optional (export "m" (core module))))
    (alias export $i "m" (core module $m)))
