(component $C (type $R (resource (rep i32)))
    (type $U (component (import "a" (type (eq $R)))))
    (component (alias outer $C $U (type $a)))
  )
