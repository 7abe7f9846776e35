(component (import "i" (instance $i optional (export "c" (component))))
    (alias export $i "c" (component $c)))
