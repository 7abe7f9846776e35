(component (type $X (component
    (type $T (instance
      (export "r" (type (sub resource)))))
    (export "t" (instance $t (type $T)))
    (alias export $t "r" (type $r))
    (type $T2 (instance
      (export "r2" (type (eq $r)))
      (export "r" (type (sub resource)))))
    (export "t2" (instance (type $T2))))))
